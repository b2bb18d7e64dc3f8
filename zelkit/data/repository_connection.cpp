/*
 * Stores and reads the repository connection in the per-worker slot keyed by
 * TRepositoryConnectionSlot.
 */
#include "zelkit/data/repository_connection.h"

namespace zel {
namespace {

using TRepository = TWorkerSlot<TZel_Connection*, TRepositoryConnectionSlot>;

}  // namespace

void SetRepositoryConnection(TZel_Connection* connection) { TRepository::Set(connection); }

TZel_Connection* RepositoryConnection() { return TRepository::Get(); }

}  // namespace zel
