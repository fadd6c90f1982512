# Runs BuildTime.cmake on a table of cases and checks the header it writes:
# the exact 20-character layout, SOURCE_DATE_EPOCH first, malformed values
# refused, and the fallback when the source tree is not the top of a git
# work tree. Run by CTest as "cmake -P" with
#   -DBUILD_TIME_SCRIPT=<cmake/BuildTime.cmake> -DWORK_DIR=<scratch dir>

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/not_a_repo)
find_package(Git QUIET)
get_filename_component(source_dir ${BUILD_TIME_SCRIPT} DIRECTORY)
get_filename_component(source_dir ${source_dir} DIRECTORY)
set(failures 0)

# run(<name> <SOURCE_DATE_EPOCH or "-" for unset> <source dir> <fallback>
#     <expected text or "FAIL">)
function(run name epoch dir fallback expected)
  set(out ${WORK_DIR}/${name}.h)
  if(epoch STREQUAL "-")
    set(env_args --unset=SOURCE_DATE_EPOCH)
  else()
    set(env_args "SOURCE_DATE_EPOCH=${epoch}")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${env_args}
            ${CMAKE_COMMAND} -DOUTPUT=${out} -DSOURCE_DIR=${dir}
            -DGIT=${GIT_EXECUTABLE} -DFALLBACK_EPOCH=${fallback}
            -P ${BUILD_TIME_SCRIPT}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(expected STREQUAL "FAIL")
    if(status EQUAL 0)
      message(SEND_ERROR "${name}: SOURCE_DATE_EPOCH='${epoch}' was accepted")
    endif()
    return()
  endif()
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${name}: failed: ${errors}")
    return()
  endif()
  file(READ ${out} text)
  if(NOT text MATCHES "#define KVX_BUILD_TIME \"([^\"]*)\"")
    message(SEND_ERROR "${name}: no KVX_BUILD_TIME in: ${text}")
    return()
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL expected)
    message(SEND_ERROR "${name}: got '${CMAKE_MATCH_1}', expected '${expected}'")
  endif()
endfunction()

set(nowhere ${WORK_DIR}/not_a_repo)
# SOURCE_DATE_EPOCH: the day padded with a blank, UTC, leap day, last second.
run(epoch_zero        0            ${nowhere} 5 "Jan  1 1970 00:00:00")
run(epoch_two_digit   1700000000   ${nowhere} 5 "Nov 14 2023 22:13:20")
run(epoch_leap_day    951825599    ${nowhere} 5 "Feb 29 2000 11:59:59")
run(epoch_september   1000000000   ${nowhere} 5 "Sep  9 2001 01:46:40")
run(epoch_last        253402300799 ${nowhere} 5 "Dec 31 9999 23:59:59")
# It wins over the commit time of a git work tree.
run(epoch_over_git    86400        ${source_dir} 5 "Jan  2 1970 00:00:00")
# Malformed values stop the build rather than give a wrong time.
run(epoch_letters     "12ab"       ${nowhere} 5 FAIL)
run(epoch_negative    "-1"         ${nowhere} 5 FAIL)
run(epoch_past_9999   253402300800 ${nowhere} 5 FAIL)
# Unset or empty, outside a work tree or below its top: the fallback.
run(fallback_unset    -            ${nowhere} 1234567890 "Feb 13 2009 23:31:30")
run(fallback_empty    ""           ${nowhere} 1234567890 "Feb 13 2009 23:31:30")
run(fallback_subdir   -            ${source_dir}/cmake 1234567890 "Feb 13 2009 23:31:30")
