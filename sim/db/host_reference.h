// What the simulated host tells about the reference data, derived from the
// model that the symbol database is written from, so that the host's
// records and the database agree: a scenario fragment (JSON in the form of
// sim/host/scenario.h) with
//   - HOTMONTHTABLE and QUTMONTHTABLE: "<product key>.HOT"/".HOT2" and
//     ".QUT"/".QUT2" of every product with a listed month;
//   - Symbol.Search.Name: each given instrument's exchange code (the
//     Instrument column), for those that have one;
//   - Security.Info: the information object of each given instrument's
//     product key (its own for a security), as SymbolInfo holds it;
//   - the FutOptMap answer of the option-data query: each futures product
//     with the first option product on it;
//   - each given instrument's name (the Name column, also as quote string
//     #9) and tick size (quote value #118);
//   - "ticks": the tick size of every futures, spread and option product key
//     and of every named security, for the market's quotes of symbols the
//     scenario does not list.
// Pure; may be called on any thread.
#pragma once

#include <string>
#include <vector>

#include "sim/db/symbol_db_generator.h"

namespace sim::db {

// False with *error when an instrument is not a symbol of the model.
bool HostReferenceScenario(const SymbolDatabase& db, const std::vector<std::string>& instruments, std::string* out,
                           std::string* error);

}  // namespace sim::db
