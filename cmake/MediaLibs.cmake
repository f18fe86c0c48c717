# Finds the six media libraries, either on the system or in the private
# prefix that scripts/setup_deps.sh assembles, and defines the imported
# targets zv::media (all six) and zv::media_core (libavformat, libavcodec,
# libavutil), plus ZV_EXE_LINK_FLAGS for executables.
set(ZV_MEDIA_PREFIX "" CACHE PATH "Private prefix holding the media libraries (empty: use the system)")

find_package(PkgConfig REQUIRED)
set(_zv_modules libavformat libavcodec libavfilter libavutil libswresample libswscale)

if(ZV_MEDIA_PREFIX)
  set(_zv_libdir "${ZV_MEDIA_PREFIX}/usr/lib/x86_64-linux-gnu")
  # The package .pc files say prefix=/usr; the sysroot setting relocates them.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZV_MEDIA_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${_zv_libdir}/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

pkg_check_modules(ZV_AV REQUIRED IMPORTED_TARGET
  libavformat>=61 libavcodec>=61 libavfilter>=10 libavutil>=59 libswresample>=5 libswscale>=8)
foreach(m ${_zv_modules})
  if(ZV_AV_${m}_VERSION)
    message(STATUS "${m} ${ZV_AV_${m}_VERSION}")
  endif()
endforeach()

add_library(zv_media INTERFACE)
target_link_libraries(zv_media INTERFACE PkgConfig::ZV_AV)
add_library(zv::media ALIAS zv_media)

# The three libraries the programs link. Both open libavfilter, libswscale
# and libswresample on demand (src/zvtools/cmdline/optional_libs.h and
# src/zvtools/zorvan/filter/zorvan_filter_library.cpp); the headers of all
# six stay visible, since the shared code is compiled against them.
pkg_check_modules(ZV_AVCORE REQUIRED IMPORTED_TARGET libavformat>=61 libavcodec>=61 libavutil>=59)
add_library(zv_media_core INTERFACE)
target_link_libraries(zv_media_core INTERFACE PkgConfig::ZV_AVCORE ${CMAKE_DL_LIBS})
target_include_directories(zv_media_core INTERFACE ${ZV_AV_INCLUDE_DIRS})
target_compile_options(zv_media_core INTERFACE ${ZV_AV_CFLAGS_OTHER})
add_library(zv::media_core ALIAS zv_media_core)

set(ZV_EXE_LINK_FLAGS "")
if(ZV_MEDIA_PREFIX)
  # Run on the private copy: its own loader, an rpath that also covers the
  # libraries' own dependencies (DT_RPATH, not RUNPATH, so it applies to
  # indirect loads too), and tolerance for symbols of the newer C library.
  set(ZV_EXE_LINK_FLAGS
    "-Wl,--dynamic-linker=${ZV_MEDIA_PREFIX}/usr/lib64/ld-linux-x86-64.so.2"
    "-Wl,--disable-new-dtags"
    "-Wl,-rpath,${_zv_libdir}:${_zv_libdir}/blas:${_zv_libdir}/lapack"
    "-Wl,--allow-shlib-undefined")
endif()

function(zv_executable_link target)
  target_link_options(${target} PRIVATE ${ZV_EXE_LINK_FLAGS})
endfunction()
