// The printcap reader and the escape decoder on an entry read from memory.
// Input: a printer name, a NUL byte, then the printcap text.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "sender/printcap.h"
#include "sender/state.h"

namespace {

// Every key the settings and the reduced sender look up.
const char* const keys[] = {
    "_ban=",   "_cd=",    "_dd=",    "_deftray=", "_duplex=", "_f=",      "_fp=",     "_ident=",
    "_ld=",    "_lognm=", "_n=",     "_p=",       "_pcf=",    "_pcs=",    "_pi=",     "_pp=",
    "_pr=",    "_ps=",    "_pt=",    "_q=",       "_retry=",  "_rsa=",    "_s=",      "_scf=",
    "_scs=",   "_tc=",    "_terse=", "_text=",    "_tray=",   "_type=",   "cd=",      "dd=",
    "filter=", "log=",    "lognm=",  "pcf=",      "pcs=",     "phyport=", "pi=",      "pr=",
    "ps=",     "pt=",     "retry=",  "scf=",      "scs=",     "sd=",      "service=",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  if (nul == nullptr) return 0;
  std::size_t name_len = static_cast<std::size_t>(nul - data);
  std::size_t text_len = size - name_len - 1;
  if (name_len > 64 || text_len == 0) return 0;
  char name[3 + 64 + 1] = "lp=";
  memcpy(name + 3, data, name_len);
  name[3 + name_len] = '\0';

  sender = SenderState{};
  sender.lfp = kor_fuzz::sink();
  sender.pcfp = fmemopen(const_cast<uint8_t*>(nul + 1), text_len, "r");
  if (sender.pcfp == nullptr) return 0;
  if (search_printcap_entry(name) == 0) {
    for (const char* key : keys) {
      FixedText<256> value;
      if (get_string(key, value) > 0) convert_string(value.buf);
      FixedText<8> small;  // values longer than their field
      get_string(key, small);
    }
    fclose(sender.pcfp);
  }
  sender.pcfp = nullptr;

  // The decoder alone, on the name taken as a control string.
  char text[64 + 1];
  memcpy(text, data, name_len);
  text[name_len] = '\0';
  convert_string(text);
  return 0;
}
