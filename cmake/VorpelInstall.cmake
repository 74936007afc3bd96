# The installed package: the vorpel and textio libraries, their headers, and the CMake files with
# which an outside project does find_package(vorpel 0.2 CONFIG REQUIRED) and links vorpel::vorpel.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# An installed "libtextio" would be a name for anyone's library.
set_target_properties(textio PROPERTIES OUTPUT_NAME vorpel_textio)

set(vorpel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vorpel)
install(TARGETS vorpel textio vorpel_fp_strict EXPORT vorpelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/engine/include/ ${PROJECT_SOURCE_DIR}/textio/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vorpelTargets NAMESPACE vorpel:: DESTINATION ${vorpel_cmake_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vorpelConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/vorpelConfig.cmake INSTALL_DESTINATION ${vorpel_cmake_dir})
# Before 1.0 a minor version may change the interface: 0.2 accepts 0.2.x only.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vorpelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorpelConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/vorpelConfigVersion.cmake
        DESTINATION ${vorpel_cmake_dir})

# The program `vorpel`, its man page and its bash completion (the driver and the tools stay in the build).
if(TARGET vorpel-cli-program)
  install(TARGETS vorpel-cli-program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_BINARY_DIR}/vorpel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_BINARY_DIR}/vorpel.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME vorpel)
endif()
