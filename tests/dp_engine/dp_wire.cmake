# dp_wire.cpp and the link options that route the DP engine's MQTT publications,
# LAN reports and online test to it (the C++ symbol names of those functions).
set(DP_WIRE_SOURCES ${CMAKE_SOURCE_DIR}/tests/dp_engine/dp_wire.cpp)
set(DP_WIRE_LINK_OPTIONS
    "LINKER:--wrap=_Z13mqc_get_alivev"
    "LINKER:--wrap=_Z17mqc_obj_dp_reportP9ShareDatajPFviPvES1_"
    "LINKER:--wrap=_Z16mqc_obj_dp_queryP9ShareData"
    "LINKER:--wrap=_Z18lan_dp_sata_reportP9ShareData")
