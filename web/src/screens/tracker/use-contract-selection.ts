// The tracker screen's contract list with its search, and the contract the screen shows. Showing another
// contract never touches a running session; coming back to the session's own contract counts a return.
import { useCallback, useRef, useState } from 'react';
import type { Contract } from '../../lib/api/types';
import { blockReasonOf, filterContracts, isFundsBlocked } from './tracker-values';

export function useContractSelection(
  contracts: Contract[] | undefined,
  initialContractId: number | null,
  /** The running session, as it stands at the moment of a selection. */
  session: { readonly current: { contract: Contract } | null },
) {
  const [search, setSearch] = useState('');
  const [selectedContractId, setSelectedState] = useState<number | null>(initialContractId);
  const [returns, setReturns] = useState(0);
  const selectedRef = useRef(selectedContractId);

  const setSelectedContractId = useCallback(
    (id: number | null) => {
      if (id !== null && id !== selectedRef.current && id === session.current?.contract.id) {
        setReturns((count) => count + 1);
      }
      selectedRef.current = id;
      setSelectedState(id);
    },
    [session],
  );

  const selectedContract = contracts?.find((contract) => contract.id === selectedContractId);
  return {
    search,
    setSearch,
    filteredContracts: filterContracts(contracts, search),
    selectedContractId,
    setSelectedContractId,
    selectedContract,
    fundsBlocked: isFundsBlocked(selectedContract),
    blockReason: blockReasonOf(selectedContract),
    /** How often the person came back to the running session's contract from elsewhere. */
    returns,
  };
}
