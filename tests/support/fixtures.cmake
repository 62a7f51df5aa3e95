# The device's description folder, shared by every test and benchmark that
# needs a description, its service description or its icon.
if(NOT TARGET kel_test_fixtures)
  add_library(kel_test_fixtures INTERFACE)
  target_include_directories(kel_test_fixtures INTERFACE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(kel_test_fixtures INTERFACE
                             KEL_TEST_DESCRIPTION_DIR="${PROJECT_SOURCE_DIR}/tests/support/description")
endif()
