# cmake --install: the headers (tavrin.h; tavrin_tools.h of the checks and repairs; tavrin.hpp,
# the C++20 interface), the static library, the tavrin tool, a CMake package
# (find_package(Tavrin) gives the target Tavrin::tavrin) and a pkg-config file (tavrin.pc).
include(CMakePackageConfigHelpers)

set(TAVRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavrin)

install(TARGETS tavrin EXPORT TavrinTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS tavrin_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tavrin.h ${PROJECT_SOURCE_DIR}/include/tavrin_tools.h
              ${PROJECT_SOURCE_DIR}/include/tavrin.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT TavrinTargets NAMESPACE Tavrin:: DESTINATION ${TAVRIN_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TavrinConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/TavrinConfig.cmake
                              INSTALL_DESTINATION ${TAVRIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavrinConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavrinConfig.cmake
              ${PROJECT_BINARY_DIR}/TavrinConfigVersion.cmake
        DESTINATION ${TAVRIN_CMAKE_DIR})

# The library is C++ and static: a C program links the C++ runtime and threads as well.
set(TAVRIN_PC_LIBS "-ltavrin -lstdc++ -pthread")
if(TAVRIN_SANITIZE)
  string(APPEND TAVRIN_PC_LIBS " -fsanitize=${TAVRIN_SANITIZE}")
endif()
# The prefix is found from the file's own place, so an installed tree can be moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TAVRIN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  set(TAVRIN_PC_PREFIX "\${pcfiledir}/${up}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavrin.pc.in ${PROJECT_BINARY_DIR}/tavrin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
