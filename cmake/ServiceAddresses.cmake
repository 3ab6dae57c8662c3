# Addresses of the maker's own online services and the keys that verify what they sign. They are
# build configuration and empty by default: a feature whose address is empty says it is not
# configured and makes no request. Set them at configure time, e.g.
#   cmake --preset default -DKORVANE_DOWNLOAD_URL=https://downloads.example.com
# The environment variables named by each feature override them at run time.

set(KORVANE_DOWNLOAD_URL "" CACHE STRING "Download service: disk-image index and images, road-pack catalogue, world overview, updates")
set(KORVANE_TILE_URL "" CACHE STRING "Vector-tile service (its tiles.json address)")
set(KORVANE_NEAR_URL "" CACHE STRING "Coarse-location service (near.json)")
set(KORVANE_ACCOUNT_URL "" CACHE STRING "Account service: diagnostics reports, counts, usage counters, feedback")
set(KORVANE_WEBSITE_URL "" CACHE STRING "Product web site: support pages and the licence list")
set(KORVANE_DOCS_URL "" CACHE STRING "Documentation site (troubleshooting pages)")
set(KORVANE_SUPPORT_EMAIL "" CACHE STRING "Support mailbox")
set(KORVANE_DDI_INDEX_PUBLIC_KEY "" CACHE STRING "Public key that signs the disk-image index: Base64 of a minisign public-key file")
set(KORVANE_UPDATE_PUBLIC_KEY "" CACHE STRING "Public key that signs update packages: Base64 of a minisign public-key file")

configure_file(${PROJECT_SOURCE_DIR}/src/base/build_config.hpp.in ${PROJECT_BINARY_DIR}/generated/base/build_config.hpp @ONLY)
