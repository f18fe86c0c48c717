# Fuzzing drivers of the prober and the transcoder (fuzz/README.md has the
# build and run commands). Off by default: the driver only makes sense in a build made
# with the fuzzer's compiler wrappers.
option(ZV_BUILD_FUZZ "Build the fuzzing drivers" OFF)
if(ZV_BUILD_FUZZ)
  add_executable(vesklar_fuzz fuzz/vesklar_fuzz.cpp)
  target_link_libraries(vesklar_fuzz PRIVATE vesklar_core)
  zv_executable_link(vesklar_fuzz)
  add_executable(zorvan_fuzz fuzz/zorvan_fuzz.cpp)
  target_link_libraries(zorvan_fuzz PRIVATE zorvan_core)
  zv_executable_link(zorvan_fuzz)
endif()
