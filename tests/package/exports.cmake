cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-f]* *[A-Za-z] " "" name "${line}")
  if(name STREQUAL "")
    continue()
  endif()
  # Names the C library or applications commonly define never leave the library.
  if(name MATCHES "^(getline|getdelim|gettimeofday|print|enqueue|dequeue|succ|file_size|queueInit|pixels|pixelsTransformed|strtok)$"
     OR name MATCHES "^(gpio_|adcOpen|adcGetValue)")
    message(SEND_ERROR "forbidden export: ${name}")
  endif()
  set(chip "epc|i2c$|config|chipInfo|boot|bbbLEDEnable$|helper|printConsole$|printChipParam$|dumpAllRegisters$")
  set(chip "${chip}|pnSelectPolynomial$|readOut|temperature|dll|illumination|isIlluminationEnabled$|flim|api[A-Z]")
  if(NOT name MATCHES "^(vexil_|vx_|al_|ll_op_usb$|ll_op_vcam$|g_vexil_driver_op_(epc|ti)$|${chip})"
     AND NOT name MATCHES "^(pru|iterator|calculator|calculation|calc|saturation|adcOverflow|hysteresis|calibrate|calibration|image|calculate)[A-Z]"
     AND NOT name MATCHES "^(_calibrationCalcDRNUStd|atan2lut_Init|atan2_lut|setEnableImaging|setCorrectGrayscaleOffset|setCorrectGrayscaleGain)$"
     AND NOT name MATCHES "^(pathdir|pathOffset|pathFPN|calib_file_name)$")
    message(SEND_ERROR "unexpected export: ${name}")
  endif()
  list(APPEND names ${name})
endforeach()
foreach(required vexil_init vexil_dev_open vexil_cap_get_frames vexil_cap_get_health vexil_dev_set_reconnect vx_log vx_stream_feed_input ll_op_usb
                 g_vexil_driver_op_ti vexil_frame_get_distance vexil_firmware_upgrade
                 epc_adapter_init configInit i2c vexil_chip_select temperatureGetTemperature flimGetStep
                 pruSetImage calculationDistanceSorted calculationCorrectDRNU2_opt atan2_lut vexil_rec_start
                 vexil_rec_read_info vexil_rec_extract_calibration
                 vexil_calib_fetch pathdir pathOffset pathFPN calib_file_name)
  if(NOT required IN_LIST names)
    message(SEND_ERROR "missing export: ${required}")
  endif()
endforeach()
