// Settings, point types and instrumentation of the engine core.
