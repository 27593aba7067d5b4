// The first and last member of each owner of a set, told from the members'
// own links for a repair of the owners' OwnerBlocks.  The members that name
// an owner must form one chain, its prev links mirroring its next links,
// from the one whose prev is 0 to the one whose next is 0; then that chain's
// ends are the owner's first and last (0 and 0 when no member names it).
// Where they do not, nothing tells which link is wrong, and the owner is
// left as it is.
#pragma once

#include <string>
#include <vector>

#include "engine/check_passes.h"
#include "engine/maintenance.h"

namespace engine::check {

struct OwnerLinksPlan {
  int owner = 0;                     // owner record type
  int member = 0;                    // member record type
  std::vector<OwnerLinksFix> fixes;  // owners whose OwnerBlock differs
  std::vector<std::string> left;     // what is left alone, and why
};

// Every set between the types that `include` selects as owners, over the
// live records of `types` (one per record type; sets that touch a type
// marked unknown are passed over).
std::vector<OwnerLinksPlan> derive_owner_links(const Snapshot& s,
                                               const std::vector<TypeState>& types,
                                               const std::vector<bool>& unknown,
                                               const std::vector<bool>& include);

}  // namespace engine::check
