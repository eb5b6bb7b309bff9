# Writes the seed corpora of the user and alias file targets: USER.SL2 and
# ALIAS.SL2 of sample installations written by tarnwick-sample: a sound one with
# the figures of the targets' own sample, one with planted inconsistencies, a
# larger one and an empty one.
#   cmake -DSAMPLE=<tarnwick-sample> -DOUT=<seeds folder> -P write_data_file_seeds.cmake
# gives <OUT>/user and <OUT>/alias.
function(write_sample name)
  file(REMOVE_RECURSE ${OUT}/${name}.sample)
  execute_process(COMMAND ${SAMPLE} ${OUT}/${name}.sample ${ARGN}
                  RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "tarnwick-sample failed: ${result}")
  endif()
  file(COPY_FILE ${OUT}/${name}.sample/USER.SL2 ${OUT}/user/${name})
  file(COPY_FILE ${OUT}/${name}.sample/ALIAS.SL2 ${OUT}/alias/${name})
  file(REMOVE_RECURSE ${OUT}/${name}.sample)
endfunction()

file(MAKE_DIRECTORY ${OUT}/user ${OUT}/alias)
write_sample(sound --users 8 --aliases 6 --seed 1 --clean)
write_sample(planted --users 8 --aliases 6 --seed 1)
write_sample(larger --users 24 --seed 7)
write_sample(empty --users 0 --clean)
