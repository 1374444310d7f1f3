// The local voxel map.
