# Runs the gate's scan on trees written here; fails on the first wrong answer.
cmake_minimum_required(VERSION 3.25)
include(${GATE})

set(header [=[
#pragma once
int zubo_ipc_multi(int a,
                   int b);
const char* zubo_ipc_oneliner();
void zubo_ipc_proto_only(int x);
int zubo_ipc_unused();
int zubo_ipc_taken(const unsigned char* in);
int IPC_APP_hook(int x);
using IpcCb = int (*)(int);
struct Rec {
  int (*member)(int);
};
]=])
set(defined [=[
#include "zubo_ipc_sdk/api.h"
int zubo_ipc_multi(int a,
                   int b) {
  return a + b;
}
const char* zubo_ipc_oneliner() { return "x"; }
void zubo_ipc_proto_only(int x);
]=])
set(app [=[
void f() {
  zubo_ipc_multi(1, 2);
  zubo_ipc_oneliner();
  zubo_ipc_proto_only(3);
  zubo_ipc_ring_buffer_get();
}
int IPC_APP_hook(int x) { return x; }  // the application's own hook

const void* p = reinterpret_cast<const void*>(&zubo_ipc_taken);  // named, not called
// zubo_ipc_unused_more is another name
]=])
set(later [=[
void zubo_ipc_proto_only(int x) { (void)x; }
int zubo_ipc_taken(const unsigned char* in) {
  return in != nullptr;
}
]=])
set(ring_header "int zubo_ipc_ring_buffer_get();\n")

# name | files (relative path=variable, ...) | expected missing
set(cases
    "partly built|zubo_ipc_sdk/api.h=header,zubo_ipc_sdk/a.cpp=defined,zubo_ipc_sdk/ring_buffer/rb.h=ring_header,src/app.cpp=app|zubo_ipc_proto_only,zubo_ipc_taken"
    "all built|zubo_ipc_sdk/api.h=header,zubo_ipc_sdk/a.cpp=defined,zubo_ipc_sdk/sub/b.cpp=later,zubo_ipc_sdk/ring_buffer/rb.h=ring_header,src/app.cpp=app|"
    "nothing built|zubo_ipc_sdk/api.h=header,src/app.cpp=app|zubo_ipc_multi,zubo_ipc_oneliner,zubo_ipc_proto_only,zubo_ipc_taken"
    "no caller|zubo_ipc_sdk/api.h=header,src/other.cpp=ring_header|")
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 what)
  list(GET parts 1 files)
  list(LENGTH parts count)
  set(expected "")
  if(count GREATER 2)
    list(GET parts 2 expected)
    string(REPLACE "," ";" expected "${expected}")
  endif()
  math(EXPR n "${n} + 1")
  set(root ${WORK}/${n})
  file(REMOVE_RECURSE ${root})
  string(REPLACE "," ";" files "${files}")
  foreach(f IN LISTS files)
    string(REPLACE "=" ";" kv "${f}")
    list(GET kv 0 path)
    list(GET kv 1 var)
    file(WRITE ${root}/${path} "${${var}}")
  endforeach()
  zubo_camera_calls_missing(missing ${root}/zubo_ipc_sdk ${root}/src)
  if(NOT "${missing}" STREQUAL "${expected}")
    message(FATAL_ERROR "${what}: missing '${missing}', expected '${expected}'")
  endif()
  message(STATUS "${what}: ok")
endforeach()
