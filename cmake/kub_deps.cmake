# Outside libraries found once for the whole tree (imported targets are directory-scoped).
# Debian's NIFTI CMake package names library paths that do not exist; find the library directly.
find_path(KUB_NIFTI_INCLUDE nifti2_io.h PATH_SUFFIXES nifti REQUIRED)
find_library(KUB_NIFTI2_LIB nifti2 REQUIRED)
find_library(KUB_ZNZ_LIB znz REQUIRED)
if(NOT TARGET kub_nifti)
  add_library(kub_nifti UNKNOWN IMPORTED)
  set_target_properties(kub_nifti PROPERTIES IMPORTED_LOCATION ${KUB_NIFTI2_LIB}
                        INTERFACE_INCLUDE_DIRECTORIES ${KUB_NIFTI_INCLUDE}
                        INTERFACE_LINK_LIBRARIES "${KUB_ZNZ_LIB};m")
endif()
find_package(ZLIB REQUIRED)
# libzip's CMake package wants its command-line tools installed; pkg-config needs only the library.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KUB_LIBZIP REQUIRED IMPORTED_TARGET libzip)

pkg_check_modules(KUB_LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
