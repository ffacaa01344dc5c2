# Who the Debian packages are from and what they are called. A studio that builds the launcher for
# its players sets these to its own (README: Installing and packaging). Included from the top-level
# CMakeLists.txt before the programs, which print the version.

set(MORVELLE_PACKAGE_NAME "morvelle-launcher" CACHE STRING
    "Name of the launcher's Debian package (also the source name its changelog gives)")
set(MORVELLE_PUBLISH_PACKAGE_NAME "morvelle-publish" CACHE STRING
    "Name of the publisher's Debian package")
# The launcher's version "1.096-g64-rc4" in Debian's ordering: a candidate sorts before 1.096.
set(MORVELLE_PACKAGE_VERSION "1.096~rc4" CACHE STRING
    "Version of the Debian packages, which morvelle-publish --version prints too")
set(MORVELLE_PACKAGE_MAINTAINER "Morvelle developers <dev@morvelle.example>" CACHE STRING
    "Maintainer of the Debian packages, as 'Name <address>'")
set(MORVELLE_HOMEPAGE "https://morvelle.example/" CACHE STRING
    "Home page the packages and the software-centre entry name; the screenshot is expected at screenshots/morvelle-launcher.png below it")

foreach(variable MORVELLE_PACKAGE_NAME MORVELLE_PUBLISH_PACKAGE_NAME)
  if(NOT ${variable} MATCHES "^[a-z0-9][a-z0-9.+-]+$")
    message(FATAL_ERROR "${variable} is not a Debian package name: '${${variable}}'")
  endif()
endforeach()
if(MORVELLE_PACKAGE_NAME STREQUAL MORVELLE_PUBLISH_PACKAGE_NAME)
  message(FATAL_ERROR "MORVELLE_PACKAGE_NAME and MORVELLE_PUBLISH_PACKAGE_NAME must differ")
endif()
# The packages are made from this source alone: a native version, without a Debian revision
# ("-1"), which would ask for a changelog.Debian and an upstream changelog beside it.
if(NOT MORVELLE_PACKAGE_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "MORVELLE_PACKAGE_VERSION is not a native Debian version (digits, letters and . + ~, no '-'): '${MORVELLE_PACKAGE_VERSION}'")
endif()
if(NOT MORVELLE_PACKAGE_MAINTAINER MATCHES "^[^<>&\n]+ <[^<>@ \n]+@[^<>@ \n]+>$")
  message(FATAL_ERROR "MORVELLE_PACKAGE_MAINTAINER is not 'Name <address>': '${MORVELLE_PACKAGE_MAINTAINER}'")
endif()
if(NOT MORVELLE_HOMEPAGE MATCHES "^https?://([A-Za-z0-9.-]+)(/[^ \"<>&]*)?$")
  message(FATAL_ERROR "MORVELLE_HOMEPAGE is not an http(s) address: '${MORVELLE_HOMEPAGE}'")
endif()
