# cmake -DCHANGELOG=packaging/debian/changelog -DVERSION=0.1.0 -P check_changelog.cmake
# The packages' changelog must begin with an entry for the version they carry:
# a new version needs its entry.
file(READ ${CHANGELOG} changelog)
string(REGEX MATCH "^[^\n]*" first_line "${changelog}")
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT first_line MATCHES "^unpack \\(${version_pattern}\\) [a-z]+; urgency=[a-z]+$")
  message(FATAL_ERROR "${CHANGELOG} begins with \"${first_line}\", "
    "not with an entry for version ${VERSION}")
endif()
