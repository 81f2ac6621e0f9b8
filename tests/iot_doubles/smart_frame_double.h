#pragma once
// Double of the DP engine: what it returns is set by the test.
#include <string>

struct cJSON;

namespace iot_double {

// send_gw_dev_cmd's result (0 takes the tree over and records
// "send_gw_dev_cmd SOURCE JSON").
void set_dev_cmd_result(int result);
// Called with each command send_gw_dev_cmd takes, before it is released.
void set_dev_cmd_hook(void (*hook)(const cJSON* data));
// The text __sf_pack_local_obj_data hands out (empty: none).
void set_local_obj_data(const std::string& text);
// sf_respone_obj_dp_query's result; each call records "dp_query CIDS DPIDS".
void set_dp_query_result(int result);

}  // namespace iot_double
