# Install rules for everything that is not a program, and the Debian package.
# Included at the end of the top-level CMakeLists.txt, so every program
# target already exists and only the programs of this build get their files.

set(brindle_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

# Programs that can go into the package; each tool adds its own install rule.
set(BRINDLE_PACKAGED_PROGRAMS "")
foreach(program brindle brindle-relay brindle-master brindle-linksim)
  if(TARGET ${program})
    list(APPEND BRINDLE_PACKAGED_PROGRAMS ${program})
  endif()
endforeach()
# The console simulator's directory brings no install rule of its own.
if(TARGET brindle-linksim)
  install(TARGETS brindle-linksim RUNTIME DESTINATION bin)
endif()

# Packing installs what was built and never builds: the package test runs
# cpack on a tree whose other tests may be running at the same time.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Man pages, compressed as Debian installs them.
foreach(program ${BRINDLE_PACKAGED_PROGRAMS})
  set(page ${brindle_packaging_dir}/man/${program}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${program} has no man page: add packaging/man/${program}.1")
  endif()
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${program}.1.gz)
  add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging/man
      COMMAND sh -c "gzip -9nc '${page}' > '${compressed}'"
      DEPENDS ${page} VERBATIM)
  list(APPEND brindle_man_pages ${compressed})
endforeach()
if(brindle_man_pages)
  add_custom_target(brindle_man_pages ALL DEPENDS ${brindle_man_pages})
  install(FILES ${brindle_man_pages} DESTINATION share/man/man1)
endif()

# Debian's copyright file and changelog, compressed as Debian installs it.
set(brindle_changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${brindle_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
    COMMAND sh -c "gzip -9nc '${brindle_packaging_dir}/debian/changelog' > '${brindle_changelog}'"
    DEPENDS ${brindle_packaging_dir}/debian/changelog VERBATIM)
add_custom_target(brindle_changelog ALL DEPENDS ${brindle_changelog})
install(FILES ${brindle_changelog} ${brindle_packaging_dir}/debian/copyright
        DESTINATION share/doc/brindle)

if(TARGET brindle)
  install(FILES ${brindle_packaging_dir}/brindle.desktop DESTINATION share/applications)
  install(FILES ${brindle_packaging_dir}/brindle.svg
          DESTINATION share/icons/hicolor/scalable/apps)
endif()

# Units and their example option files, for the programs that run as services.
foreach(service brindle-relay brindle-master)
  if(TARGET ${service})
    file(GLOB unit ${brindle_packaging_dir}/systemd/${service}*.service)
    install(FILES ${unit} DESTINATION lib/systemd/system)
  endif()
endforeach()
if(TARGET brindle-relay)
  install(FILES ${brindle_packaging_dir}/systemd/relay-example.conf
          DESTINATION share/doc/brindle/examples)
endif()
if(TARGET brindle-master)
  install(FILES ${brindle_packaging_dir}/systemd/master.conf
          DESTINATION share/doc/brindle/examples)
endif()

# The Debian package: `cpack -G DEB` in the build directory (scripts/package.sh).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindle)
set(CPACK_PACKAGE_VENDOR Orvin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Brindle developers <maintainers@brindle.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "joins Xbox consoles on different LANs into one system-link network")
# CPack indents the lines itself and turns the empty line into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Brindle captures the system-link Ethernet frames of the consoles on a local
network, sends each frame whole in a UDP datagram to the other Brindle
instances over the Internet, and injects the frames it receives onto its own
network, so that consoles on different LANs play together.

The package holds the window (brindle), the headless relay for servers and
small boards (brindle-relay) with a templated systemd unit, a master server
for channels (brindle-master) with its unit, and a console simulator for
checking a set-up (brindle-linksim). Only a small capture helper is given
the raw capture capabilities at installation; it drops them as soon as it
has opened its devices, and the programs themselves run without any.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the programs themselves; setcap is what the
# post-install step grants the capture capabilities with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${brindle_packaging_dir}/debian/postinst
    ${brindle_packaging_dir}/debian/prerm
    ${brindle_packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
include(CPack)
