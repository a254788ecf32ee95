# GoogleTest for the cross build. An installed package of the target's own is
# taken when there is one (find_package); otherwise GoogleTest is built from
# the distribution's source package (Debian's googletest, which script/bootstrap
# installs), located with find_path so that another location can be given
# through ZQ_GOOGLETEST_SOURCE_DIR.
include_guard(GLOBAL)

find_package(GTest CONFIG QUIET ONLY_CMAKE_FIND_ROOT_PATH)
if(NOT TARGET GTest::gtest)
  find_path(ZQ_GOOGLETEST_SOURCE_DIR NAMES googletest/CMakeLists.txt
            HINTS /usr/src/googletest ENV GOOGLETEST_SOURCE_DIR
            NO_CMAKE_FIND_ROOT_PATH
            DOC "GoogleTest source tree (with googletest/ and googlemock/)")
  if(NOT ZQ_GOOGLETEST_SOURCE_DIR)
    message(FATAL_ERROR "GoogleTest not found: install the googletest package (script/bootstrap) "
                        "or set ZQ_GOOGLETEST_SOURCE_DIR")
  endif()
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZQ_GOOGLETEST_SOURCE_DIR} "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
endif()
