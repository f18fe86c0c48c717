# Finds the six media libraries, either on the system or in the private
# prefix that scripts/setup_deps.sh assembles, and defines the imported
# target zv::media plus ZV_LINK_FLAGS for executables.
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
