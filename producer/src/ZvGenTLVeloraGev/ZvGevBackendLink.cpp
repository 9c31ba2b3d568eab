#include "ZvGevBackendLink.h"

// The acquisition backend is not part of this library yet: no link.
std::shared_ptr<ZvGevBackendLink> ZvCreateBackendLink(const ZvString&) { return nullptr; }
