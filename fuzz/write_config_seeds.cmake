# Writes the seed corpus of the configuration target: the CONFIG.SL2 of a sample
# installation written by tarnwick-sample.
#   cmake -DSAMPLE=<tarnwick-sample> -DOUT=<corpus folder> -P write_config_seeds.cmake
file(REMOVE_RECURSE ${OUT}.sample)
execute_process(COMMAND ${SAMPLE} ${OUT}.sample --users 4 --clean
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "tarnwick-sample failed: ${result}")
endif()
file(MAKE_DIRECTORY ${OUT})
file(COPY_FILE ${OUT}.sample/CONFIG.SL2 ${OUT}/sample-config)
file(REMOVE_RECURSE ${OUT}.sample)
