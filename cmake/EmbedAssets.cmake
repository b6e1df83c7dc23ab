# Compiles the overlay page and the bridge script into a static library; the page is also
# stored Brotli-compressed as the packaged frontend asset. Editing either asset rebuilds it.

pkg_check_modules(VELMORA_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(VELMORA_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

function(velmora_embed_assets TARGET)
    set(page ${PROJECT_SOURCE_DIR}/assets/dictation.html)
    set(bridge ${PROJECT_SOURCE_DIR}/assets/bridge.js)
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)

    add_executable(embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
    target_link_libraries(embed_assets PRIVATE PkgConfig::VELMORA_BROTLIENC)

    add_custom_command(
        OUTPUT ${generated}
        COMMAND embed_assets ${generated} ${page} ${bridge}
        DEPENDS embed_assets ${page} ${bridge}
        COMMENT "Embedding the overlay page and the bridge script"
        VERBATIM)

    add_library(${TARGET} STATIC ${generated} ${PROJECT_SOURCE_DIR}/src/assets/assets.cpp)
    velmora_include_root(${TARGET} assets)
    target_link_libraries(${TARGET} PRIVATE PkgConfig::VELMORA_BROTLIDEC)
endfunction()
