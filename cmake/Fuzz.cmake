# Fuzzing driver of the prober (fuzz/README.md has the build and run
# commands). Off by default: the driver only makes sense in a build made
# with the fuzzer's compiler wrappers.
option(ZV_BUILD_FUZZ "Build the prober's fuzzing driver" OFF)
if(ZV_BUILD_FUZZ)
  add_executable(vesklar_fuzz fuzz/vesklar_fuzz.cpp)
  target_link_libraries(vesklar_fuzz PRIVATE vesklar_core)
  zv_executable_link(vesklar_fuzz)
endif()
