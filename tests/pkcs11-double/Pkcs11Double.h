#pragma once

// Control interface of the PKCS#11 test double (libpkcs11_double.so).
//
// A test that loads the module itself (dlopen of the same path returns the same instance) reaches
// these through dlsym; another process sets the same keys at load time through the environment
// variable PKCS11_DOUBLE_CONFIG, e.g. "cantlock=1;slots=2;initialize_rv=0x191".
// Numbers are read with strtol base 0, so 0x prefixes work.
//
// Keys that can be set (and read):
//   get_function_list_rv   result of C_GetFunctionList (default 0)
//   function_list_null     1: C_GetFunctionList succeeds but hands out no list
//   initialize_rv          result forced on every C_Initialize (default 0: behave normally)
//   cantlock               1: C_Initialize answers CKR_CANT_LOCK when locking is requested
//   initialized            1: the module counts as initialised (next C_Initialize gives 0x191)
//   slots                  number of slots, ids 1..n, each with a token present (default 0)
//   slot_list_delay_ms     C_GetSlotList sleeps this long inside the module
//   hold_slot_list         1: C_GetSlotList waits inside the module until this is set to 0
// Keys that can only be read:
//   initialize_calls, finalize_calls      calls seen, failed ones included
//   last_initialize_os_locking            1 when the last C_Initialize asked for CKF_OS_LOCKING_OK
//   inside                                threads inside the module now
//   max_concurrency                       most threads seen inside the module at once
//   finalize_during_call                  1 once C_Finalize was entered while another call was inside
//
// pkcs11_double_set returns 0, or -1 for an unknown or read-only key; pkcs11_double_get returns
// -1 for an unknown key. pkcs11_double_reset restores the load-time state (defaults, then
// PKCS11_DOUBLE_CONFIG) and lets held calls go; it keeps the count of threads inside.

#define PKCS11_DOUBLE_API __attribute__((visibility("default")))

extern "C" {
PKCS11_DOUBLE_API int pkcs11_double_set(const char* key, long number);
PKCS11_DOUBLE_API long pkcs11_double_get(const char* key);
PKCS11_DOUBLE_API void pkcs11_double_reset();
}

using Pkcs11DoubleSetFn = int (*)(const char*, long);
using Pkcs11DoubleGetFn = long (*)(const char*);
using Pkcs11DoubleResetFn = void (*)();
