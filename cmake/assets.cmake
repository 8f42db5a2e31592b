# Embedding a directory of built web pages into the program.
#   vorlix_add_assets(<library> <source dir> <function name>)
# makes a static library whose one generated source defines
#   const vorlix::shell::AssetTable& <function name>();
# (see src/shell/assets.hpp). Include this file after vorlix_core is defined.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)

# src/shell/assets.cpp, part of vorlix_core, decompresses the files when they are served.
target_link_libraries(vorlix_core PUBLIC PkgConfig::BROTLIDEC)

get_filename_component(VORLIX_ASSETS_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
add_executable(vorlix_embed_assets ${VORLIX_ASSETS_ROOT}/tools/embed_assets.cpp)
target_compile_options(vorlix_embed_assets PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_include_directories(vorlix_embed_assets PRIVATE ${VORLIX_ASSETS_ROOT}/src)
target_link_libraries(vorlix_embed_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::GLIB fmt::fmt)

function(vorlix_add_assets library source_dir function_name)
    get_filename_component(dir "${source_dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${dir}/index.html")
        file(RELATIVE_PATH shown "${CMAKE_SOURCE_DIR}" "${dir}")
        message(FATAL_ERROR "${shown} is missing or has no index.html: run ./x, which builds the front "
                            "end first (or: cd web && npm ci && npm run build)")
    endif()
    # Re-globbed on every build, so added or removed files are noticed too.
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${library}.cpp")
    add_custom_command(
        OUTPUT "${out}"
        COMMAND vorlix_embed_assets "${dir}" "${out}" "${function_name}"
        DEPENDS vorlix_embed_assets ${files}
        COMMENT "Embedding the web pages of ${dir}"
        VERBATIM)
    add_library(${library} STATIC "${out}")
    target_compile_options(${library} PRIVATE ${VORLIX_WARNINGS})
    target_link_libraries(${library} PUBLIC vorlix_core PkgConfig::BROTLIDEC)
endfunction()
