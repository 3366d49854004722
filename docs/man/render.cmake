# cmake -DSCDOC=... -DIN=page.scd -DOUT=page.gz -P render.cmake: the page
# rendered by scdoc and gzipped without a time stamp, so a rebuild gives
# the same file.
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${IN}" OUTPUT_FILE "${OUT}.roff" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9n -c "${OUT}.roff" OUTPUT_FILE "${OUT}" COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE "${OUT}.roff")
