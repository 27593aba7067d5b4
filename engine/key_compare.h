// The one ordering of field values by type code, for keys and sorted sets.
// Numbers are read at their type's width; a field declared shorter than
// that width is read only as far as it reaches (the missing high bytes
// count as zero), so that no comparison reads past a value.
#pragma once

#include <cstdint>

namespace engine {

struct FieldDesc;

// Compare two values of field f: negative, zero or positive as a orders
// before, with or after b.
std::int16_t key_compare_field(const FieldDesc& f, const unsigned char* a, const unsigned char* b);
std::int16_t key_text_compare(const unsigned char* a, const unsigned char* b, unsigned n);
// The n bytes of text value v in the form that orders as key_text_compare
// does under memcmp: letters upper-cased, every byte from the first zero
// on zero.  Two values compare equal exactly when their forms are the same.
void key_text_form(const unsigned char* v, unsigned n, unsigned char* out);

}  // namespace engine
