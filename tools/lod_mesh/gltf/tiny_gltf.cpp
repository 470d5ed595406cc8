// The one compiled copy of tinygltf. Images pass through as the bytes the
// file holds (the glTF code installs its own image callbacks), so neither
// stb_image nor stb_image_write is compiled in (TINYGLTF_NO_STB_IMAGE and
// TINYGLTF_NO_STB_IMAGE_WRITE, set for every user of the header by CMake):
// nothing is decoded or re-encoded on the way through.
#define TINYGLTF_IMPLEMENTATION
#include <tiny_gltf.h>
