# Small programs the tests start as child processes (tests/helpers/*.cpp, one program each), built
# into <build>/tests/helpers/ where the tests look for them.
if(QUILM_TESTS)
  file(GLOB quilm_test_helper_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/helpers/*.cpp)
  foreach(src IN LISTS quilm_test_helper_srcs)
    get_filename_component(name ${src} NAME_WE)
    add_executable(quilm_helper_${name} ${src})
    target_link_libraries(quilm_helper_${name} PRIVATE quilm_platform)
    target_compile_options(quilm_helper_${name} PRIVATE ${QUILM_WARNINGS})
    set_target_properties(quilm_helper_${name} PROPERTIES
      OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpers)
    if(TARGET test_platform)
      add_dependencies(test_platform quilm_helper_${name})
    endif()
  endforeach()
endif()
