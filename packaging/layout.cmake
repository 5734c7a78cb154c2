# The install layout. The programs' built-in paths are absolute
# (/usr/kor/bin/psbsd1, /usr/kor/bin/RA_ACCOUNT, /etc/printcap), so the suite
# only works installed at the root: the default prefix is "/" and every
# destination below is relative to it. A plain `cmake --install build` (or
# `DESTDIR=d cmake --install build`) thus puts everything where the programs
# look, and `cmake --install build --prefix R` stages the same tree under R,
# which the programs find with KOR_ROOT=R. The package is built from the same
# rules (packaging/CMakeLists.txt).
# A build directory configured before this rule keeps CMake's own default in
# its cache (recognised by CMake's own help text): that, too, becomes "/".
get_property(kor_prefix_help CACHE CMAKE_INSTALL_PREFIX PROPERTY HELPSTRING)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (CMAKE_INSTALL_PREFIX STREQUAL "/usr/local" AND
    kor_prefix_help STREQUAL "Install path prefix, prepended onto install directories."))
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install prefix; / is where the built-in paths point" FORCE)
endif()

set(KOR_BIN_DIR usr/kor/bin)                  # programs and banner templates
set(KOR_MAN_DIR usr/share/man)                # man1, man5, man8 below it
set(KOR_DOC_DIR usr/share/doc/kor)            # printcap.example
set(KOR_UNIT_DIR usr/lib/systemd/system)      # tallyd.service
set(KOR_TMPFILES_DIR usr/lib/tmpfiles.d)      # tallyd's log file, made before it starts
set(KOR_CUPS_BACKEND_DIR usr/lib/cups/backend) # spooler adapters: the CUPS backend
set(KOR_LINTIAN_DIR usr/share/lintian/overrides) # the package's lintian overrides

# Installs each named program into KOR_BIN_DIR; a program this build leaves
# out (KOR_ONLY) is skipped.
function(kor_install_programs)
  foreach(program ${ARGN})
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${KOR_BIN_DIR})
    endif()
  endforeach()
endfunction()

# Puts the named programs on the PATH: a link dir/NAME -> ../kor/bin/NAME
# for each (dir is usr/bin for a program with a page in section 1, usr/sbin
# for one in section 8). The programs stay in KOR_BIN_DIR, where their
# built-in paths point; a program this build leaves out is skipped.
function(kor_link_on_path dir)
  set(link_dir ${CMAKE_BINARY_DIR}/path-links/${dir})
  file(MAKE_DIRECTORY ${link_dir})
  foreach(program ${ARGN})
    if(TARGET ${program})
      file(CREATE_LINK ../kor/bin/${program} ${link_dir}/${program} SYMBOLIC)
      install(FILES ${link_dir}/${program} DESTINATION ${dir})
    endif()
  endforeach()
endfunction()
