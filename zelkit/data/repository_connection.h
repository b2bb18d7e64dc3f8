#pragma once

#include "zelkit/core/worker_slot.h"

// The connection of the document repository (TZelDocument, zelkit/documents): the tenant list
// hands it the client's document database here whenever it connects one, and takes it back when
// it frees that connection; the repository runs its statements on it. Keeping the slot in the data
// layer lets the tenant list hand the connection over without knowing the repository.
namespace zel {

class TZel_Connection;

// Per worker, as localDBConnection: a thread inside a TOwnRepositoryConnection scope (a worker of
// the service cycle) has a slot of its own, which the tenant list fills when that worker connects
// its client's documents; other threads share the process-wide slot (see TWorkerSlot).
struct TRepositoryConnectionSlot {};
using TOwnRepositoryConnection = TWorkerSlot<TZel_Connection*, TRepositoryConnectionSlot>::TOwn;

// Makes `connection` the repository's connection (not owned; nullptr clears it). The caller keeps
// it alive while it is set.
void SetRepositoryConnection(TZel_Connection* connection);
// The repository's connection, or nullptr when none is set.
TZel_Connection* RepositoryConnection();

}  // namespace zel
