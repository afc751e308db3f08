// The Zembra cloud's built-in regions, realms and second-level domains, and the fixed hosts
// of the special region. Regions launched after a release reach the agent through the extra
// region sources (file, environment, instance metadata) instead.
#include <array>

#include "sdk/common/region/region.h"

namespace tolvex::sdk {
namespace {

constexpr std::array<BuiltInRegionEntry, 24> kShortCodes{{
    {"sea", "us-seattle-1"},     {"phx", "us-phoenix-1"},    {"den", "us-denver-1"},
    {"bos", "us-boston-1"},      {"yul", "ca-montreal-1"},   {"yyc", "ca-calgary-1"},
    {"rec", "br-recife-1"},      {"vap", "cl-valparaiso-1"}, {"lis", "eu-lisbon-1"},
    {"vie", "eu-vienna-1"},      {"osl", "eu-oslo-1"},       {"lba", "uk-leeds-1"},
    {"mct", "me-muscat-1"},      {"nbo", "af-nairobi-1"},    {"pus", "ap-busan-1"},
    {"per", "ap-perth-1"},       {"han", "ap-hanoi-1"},      {"pnq", "in-pune-1"},
    {"rno", "us-gov-reno-1"},    {"tul", "us-gov-tulsa-1"},  {"brs", "uk-gov-bristol-1"},
    {"bhd", "uk-gov-belfast-1"}, {"bnj", "eu-sov-bonn-1"},   {"lys", "eu-sov-lyon-1"},
}};

constexpr std::array<BuiltInRegionEntry, 28> kRegionRealms{{
    // Commercial realm.
    {"us-seattle-1", "zr1"},
    {"us-phoenix-1", "zr1"},
    {"us-denver-1", "zr1"},
    {"us-boston-1", "zr1"},
    {"ca-montreal-1", "zr1"},
    {"ca-calgary-1", "zr1"},
    {"br-recife-1", "zr1"},
    {"cl-valparaiso-1", "zr1"},
    {"eu-lisbon-1", "zr1"},
    {"eu-vienna-1", "zr1"},
    {"eu-oslo-1", "zr1"},
    {"uk-leeds-1", "zr1"},
    {"me-muscat-1", "zr1"},
    {"af-nairobi-1", "zr1"},
    {"ap-busan-1", "zr1"},
    {"ap-perth-1", "zr1"},
    {"ap-hanoi-1", "zr1"},
    {"in-pune-1", "zr1"},
    // US government realm.
    {"us-gov-reno-1", "zr2"},
    {"us-gov-tulsa-1", "zr2"},
    // UK government realm.
    {"uk-gov-bristol-1", "zr3"},
    {"uk-gov-belfast-1", "zr3"},
    // EU sovereign realm.
    {"eu-sov-bonn-1", "zr4"},
    {"eu-sov-lyon-1", "zr4"},
    // Dedicated realm: its regions have no short codes.
    {"ap-dedicated-kobe-1", "zr5"},
    {"me-dedicated-doha-1", "zr5"},
    {"us-dedicated-austin-1", "zr5"},
    {"eu-dedicated-turin-1", "zr5"},
}};

constexpr std::array<BuiltInRegionEntry, 5> kRealmDomains{{
    {"zr1", "zembracloud.example"},
    {"zr2", "zembragovcloud.example"},
    {"zr3", "zembragovcloud-uk.example"},
    {"zr4", "zembrasovereign.example"},
    {"zr5", "zembradedicated.example"},
}};

constexpr BuiltInRegionData kBuiltIn{kShortCodes, kRegionRealms, kRealmDomains};

constexpr SpecialRegionHosts kSpecialRegionHosts{
    "https://instance-agent.sea-r1.zembracloud.example",
    "https://objectstorage.sea-r1.zembracloud.example",
    "https://auth.sea-r1.zembracloud.example",
};

}  // namespace

const BuiltInRegionData& BuiltInRegions() { return kBuiltIn; }

bool IsSpecialRegion(std::string_view canonical_region_name) {
  return canonical_region_name == "sea" || canonical_region_name == "us-seattle-1";
}

const SpecialRegionHosts& SpecialRegionFixedHosts() { return kSpecialRegionHosts; }

}  // namespace tolvex::sdk
