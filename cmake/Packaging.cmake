# CPack: a Debian package of everything `cmake --install` installs, and for
# the Windows cross build a ZIP archive of korvane-cli. scripts/package runs
# both.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Korvane founders")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "equalize lens and light falloff in TIFF photographs")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Packages list their folders as 0755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # The archive holds korvane-cli alone: packaging needs it built, not the
  # tests beside it.
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME korvane-cli)
  set(CPACK_PACKAGE_FILE_NAME korvane-cli-${PROJECT_VERSION}-windows-x64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME korvane)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The shared libraries the programs link (Qt 6, zlib, the C and C++
  # runtimes) are found by dpkg-shlibdeps. Qt loads two kinds
  # of plugins that no program links: the window system's (qt6-qpa-plugins)
  # and the TIFF reader the window's own pictures need (qt6-image-formats-plugins).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(KORVANE_WITH_GUI)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-image-formats-plugins")
  endif()
  # CPack puts the summary above this as the synopsis.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Korvane lifts every pixel of a photograph taken on a copy stand by the
factor by which a shot of a uniformly white card, taken with the same lens
and light, falls short at that position. It writes corrected copies that
keep every tag and the ICC profile, and never writes over an original.
.
This package holds the desktop application (korvane) and the command-line
tool (korvane-cli), which also reads LZW and Deflate compressed TIFF files,
warns of faults on a white card, draws its tone map and combines several
shots of a card into a master card.")
endif()

include(CPack)
