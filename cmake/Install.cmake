# The files shipped beside the two programs and where `cmake --install`
# puts them. The manual pages' option lists, the completion script and the
# prober's schemas are generated at build time by zv_docgen, which links the
# programs' own option tables and section tree, so they cannot drift from
# what the programs accept and print.
include(GNUInstallDirs)

file(GLOB _zv_docgen_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/docgen/*.cpp)
add_executable(zv_docgen ${_zv_docgen_srcs})
target_link_libraries(zv_docgen PRIVATE zorvan_core vesklar_core)
zv_executable_link(zv_docgen)

set(ZV_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${ZV_DOC_DIR})
set(_zv_doc_outputs)
# zv_generate(<kind> <template or "-"> <output name>)
function(zv_generate kind template output)
  set(deps zv_docgen)
  set(tmpl -)
  if(NOT template STREQUAL "-")
    set(tmpl ${PROJECT_SOURCE_DIR}/${template})
    list(APPEND deps ${tmpl})
  endif()
  add_custom_command(OUTPUT ${ZV_DOC_DIR}/${output}
    COMMAND zv_docgen ${kind} ${tmpl} ${ZV_DOC_DIR}/${output}
    DEPENDS ${deps}
    COMMENT "Generating ${output}"
    VERBATIM)
  set(_zv_doc_outputs ${_zv_doc_outputs} ${ZV_DOC_DIR}/${output} PARENT_SCOPE)
endfunction()

zv_generate(zorvan.1 docs/man/zorvan.1.in zorvan.1)
zv_generate(vesklar.1 docs/man/vesklar.1.in vesklar.1)
zv_generate(completion docs/completion/zvtools.bash.in zvtools.bash)
zv_generate(xsd - vesklar.xsd)
zv_generate(json-schema - vesklar.schema.json)
add_custom_target(zv_docs ALL DEPENDS ${_zv_doc_outputs})

# Programs linked against the private copy of the libraries keep their
# loader and rpath into it when installed (the link flags carry both; CMake
# must not strip the rpath it did not set).
if(ZV_MEDIA_PREFIX)
  set_target_properties(zorvan vesklar PROPERTIES SKIP_BUILD_RPATH ON)
endif()
install(TARGETS zorvan vesklar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZV_DOC_DIR}/zorvan.1 ${ZV_DOC_DIR}/vesklar.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ZV_DOC_DIR}/vesklar.xsd ${ZV_DOC_DIR}/vesklar.schema.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zvtools)
# bash-completion loads a command's completion from a file named after it.
foreach(prog zorvan vesklar)
  install(FILES ${ZV_DOC_DIR}/zvtools.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${prog})
endforeach()
