# Developer builds run everything, tove included, under ASan and UBSan.
if(HOOK_CHAIN_DEVELOPER)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
