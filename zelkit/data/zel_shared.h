#pragma once

// Enumerations shared by the connection, transaction and query wrappers (unit ZelShared).
namespace zel {

enum class TProtocol { cpLocal, cpNetBEUI, cpTCP_IP, cpNovell };
enum class TPasswordStorage {
  psNone,
  psParams,
  psKeyFromUserReg,
  psKeyFromMachineReg,
  psNotSecure,
  psKeyFromEnviron
};
enum class TIsolation { tiConcurrency, tiConsistency, tiCommitted };
enum class TCommitAction { caClose, caInvalidateCursor, caRefresh, caFetchAll };
enum class TBufferSynchroFlag { bsBeforeEdit, bsAfterEdit, bsAfterInsert };
enum class TFieldOption { foDisplayFromIBO, foAutoAppendAllFields };

}  // namespace zel
