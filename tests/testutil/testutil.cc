// Shared test helpers live in this folder; this file keeps the library non-empty.
namespace qv::testutil {
int Anchor() { return 0; }
}  // namespace qv::testutil
