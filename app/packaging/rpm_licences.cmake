# Run by cpack on the installed tree before it makes a package. In the RPM the licences go where RPM
# keeps a package's licences, apart from its documentation: an installation that leaves out the
# documentation (rpm --excludedocs, dnf's tsflags=nodocs) keeps them.
if(NOT CPACK_GENERATOR STREQUAL "RPM")
  return()
endif()
set(share "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share")
set(licences "${share}/licenses/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${licences}")
file(CHMOD "${share}/licenses" "${licences}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(file IN ITEMS copyright THIRD-PARTY-NOTICES)
  file(RENAME "${share}/doc/${CPACK_PACKAGE_NAME}/${file}" "${licences}/${file}")
endforeach()
