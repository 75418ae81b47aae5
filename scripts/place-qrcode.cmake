# Places Debian's QR code generator (node-qrcode-generator) in the built web folder as the ES
# module js/vendor/qrcode.js: its script with a default export of its `qrcode` function
# added. The repository holds none of its code. -DFROM=<qrcode.js> -DTO=<webui>/js/vendor/qrcode.js
if(NOT EXISTS "${FROM}")
  message(FATAL_ERROR "${FROM} is missing: install node-qrcode-generator (scripts/install-deps)")
endif()
file(READ "${FROM}" QM_QRCODE)
get_filename_component(QM_VENDOR_DIR "${TO}" DIRECTORY)
file(MAKE_DIRECTORY "${QM_VENDOR_DIR}")
file(WRITE "${TO}" "${QM_QRCODE}\nexport default qrcode;\n")
