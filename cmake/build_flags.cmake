# Compile and link flags for every target: the hardening a Debian package gets, and paths kept
# out of the output so that two builds of one commit give the same bytes wherever they are made.
# Included from the top-level CMakeLists.txt after the sanitizer switches.

option(MORVELLE_HARDENING
       "Build with the hardening flags of a Debian package (dpkg-buildflags, hardening=+all)" ON)

if(MORVELLE_HARDENING)
  # What `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives on Debian 12, less -g -O2
  # (the build type's business); PIE is the compiler's default there. The packaging tests compare
  # this list with dpkg-buildflags itself.
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  # _FORTIFY_SOURCE needs the optimiser, and a sanitizer replaces the checked functions with
  # its own; a definition that came in through CXXFLAGS (a Debian build) is left alone.
  if(NOT MORVELLE_SANITIZE AND NOT MORVELLE_TSAN AND NOT MORVELLE_FUZZ
     AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
endif()

# Source and build folders appear in the output (debug information, and through it the GNU build
# ID) as "." and "build": a clone at another path, or another build folder, gives the same bytes.
# The build folder is named last, so that it wins when it lies inside the source folder.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
