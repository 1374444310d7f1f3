#pragma once

// Loads settings from the embedded defaults and a user text, as a Handle does.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "selvarin/selvarin.hpp"
#include "tavrine_core/settings.hpp"

namespace tavrine_core {

/// Compiles `default_text` and `user_text` and loads settings from them,
/// handing the log filter to `log_filter`. A text that does not compile
/// fails the test and gives that error.
inline platform::Result<Settings> load_texts(std::string_view default_text,
                                             std::string_view user_text,
                                             const LogFilterSink& log_filter = write_log_filter) {
  auto defaults = selvarin::compile_code(default_text);
  EXPECT_TRUE(defaults.ok()) << "default text: " << defaults.error().message();
  if (!defaults.ok()) return std::move(defaults).error();
  auto user = selvarin::compile_code(user_text);
  EXPECT_TRUE(user.ok()) << "user text: " << user_text;
  if (!user.ok()) return std::move(user).error();
  return load_settings(std::move(*defaults), std::move(*user), log_filter);
}

inline platform::Result<Settings> load_user_text(
    std::string_view user_text, const LogFilterSink& log_filter = write_log_filter) {
  return load_texts(default_configuration_text(), user_text, log_filter);
}

}  // namespace tavrine_core
