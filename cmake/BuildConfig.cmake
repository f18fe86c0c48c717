# Records, at configure time, the configuration text the media libraries we
# build against were configured with, so that the version output can show
# it and detect a run-time library built differently. It is read out of the
# libavutil binary found through pkg-config.
set(ZV_BUILD_CONFIGURATION "")
find_library(ZV_AVUTIL_LIBRARY NAMES avutil
  HINTS ${ZV_AV_libavutil_LIBRARY_DIRS} ${ZV_AV_LIBRARY_DIRS}
  NO_DEFAULT_PATH)
if(NOT ZV_AVUTIL_LIBRARY)
  find_library(ZV_AVUTIL_LIBRARY NAMES avutil)
endif()
if(ZV_AVUTIL_LIBRARY)
  get_filename_component(_zv_avutil_real "${ZV_AVUTIL_LIBRARY}" REALPATH)
  # The configuration is one string of space-separated "--" options (values
  # may themselves hold spaces).
  file(STRINGS "${_zv_avutil_real}" _zv_cfg REGEX "^--[a-z0-9-]+.* --[a-z0-9-]+" LIMIT_COUNT 1)
  if(_zv_cfg)
    set(ZV_BUILD_CONFIGURATION "${_zv_cfg}")
  endif()
endif()
# A C string literal: escape backslashes and quotes.
string(REPLACE "\\" "\\\\" ZV_BUILD_CONFIGURATION_C "${ZV_BUILD_CONFIGURATION}")
string(REPLACE "\"" "\\\"" ZV_BUILD_CONFIGURATION_C "${ZV_BUILD_CONFIGURATION_C}")
message(STATUS "Media library configuration recorded from ${ZV_AVUTIL_LIBRARY}")
