#include "service/observed.h"

#include "logs/instant.h"

namespace brelt::service {

void writeAge(json::Writer& w, Age age) {
  if (age < Age::zero()) age = Age::zero();
  // The moment is told from the age, so that both members agree whatever
  // clock measured the age.
  auto at = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now() - age);
  w.member("observed_at", logs::Instant::FromSys(at).String());
  w.member("age_seconds", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count()));
}

}  // namespace brelt::service
