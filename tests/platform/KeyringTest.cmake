# quillory_keyring_test(<name> SOURCES <files…> LIBS <targets…>)
# A GoogleTest program that needs a Secret Service. CTest runs it through with-keyring.sh, which
# gives it a private D-Bus session and a throw-away unlocked GNOME keyring. Cases whose full name
# contains "Locked" lock that keyring, so they run in a session of their own.
function(quillory_keyring_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} PkgConfig::LIBSECRET
                                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  quillory_warnings(${name})
  set(runner ${PROJECT_SOURCE_DIR}/tests/platform/with-keyring.sh)
  add_test(NAME ${name} COMMAND ${runner} $<TARGET_FILE:${name}> --gtest_filter=-*Locked*)
  add_test(NAME ${name}.locked COMMAND ${runner} $<TARGET_FILE:${name}> --gtest_filter=*Locked*)
  set_tests_properties(${name} ${name}.locked PROPERTIES LABELS keyring TIMEOUT 120)
endfunction()
