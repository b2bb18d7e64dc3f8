#include "zelkit/data/repository_connection.h"

namespace zel {
namespace {

// Used by the cycle's thread only.
TZel_Connection* gRepositoryConnection = nullptr;

}  // namespace

void SetRepositoryConnection(TZel_Connection* connection) { gRepositoryConnection = connection; }

TZel_Connection* RepositoryConnection() { return gRepositoryConnection; }

}  // namespace zel
