# korvane_embed_assets(NAME DIR dir FUNCTION name [DEPENDS file...])
# A static library holding every file under DIR (read at build time), reached through
# `std::span<const korvane::shell::EmbeddedAsset> korvane::shell::FUNCTION()`. The table is
# regenerated whenever one of DEPENDS changes; a missing DIR gives an empty table.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(korvane_embed_assets name)
  cmake_parse_arguments(ARG "" "DIR;FUNCTION" "DEPENDS" ${ARGN})
  set(script ${PROJECT_SOURCE_DIR}/cmake/embed_assets.py)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND Python3::Interpreter ${script} --dir ${ARG_DIR} --out ${out} --function ${ARG_FUNCTION}
    DEPENDS ${script} ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  add_library(${name} STATIC ${out})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
