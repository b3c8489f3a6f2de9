"""tovaline: the public Python surface of the Tovaline graph engine.

Re-exports every public name of the native module, the package's exception and
tool classes, and defines ``GraphNode``, the base class of Python node types.
The names are listed one by one so that editors and type checkers see them;
tests/module/test_public_names.py keeps the list equal to the module's.
"""

from tovaline_engine import (
    AsyncTool, NodeInterrupt, NotInterruptedError, PythonTool, RateLimitError, ThreadBusyError, ThreadClaimLostError,
    ThreadPausedError,
)
from tovaline_engine import _tovaline as _native
from tovaline_engine._tovaline import (
    a2a, Artifact, ArtifactEvent, ArtifactEventKind, ArtifactExecutionMode, ArtifactOperation,
    ArtifactOperationStatus, ArtifactPollPolicy, ArtifactProvider, ArtifactRequest, CacheScope,
    CancelToken, ChannelWrite, ChannelWriteList, ChatCompletion, ChatMessage, ChatMessageList,
    ChatTool, ChatToolList, Checkpoint, CheckpointPhase, CheckpointStore, Command, CompletionParams,
    ConditionRegistry, ContextArtifact, ContextArtifactData, ContextArtifactKind,
    ContextArtifactPutResult, ContextAssemblyReceipt, ContextAssemblyReceiptData,
    ContextBudgetBlocked, ContextEpoch, ContextEpochData, ContextHistoryRange, ContextPlacement,
    ContextStore, ContextStoreAppendResult, ContextStoreFeed, ContextStoreHead,
    ContextTransformReceipt, ContextTransformReceiptData, ControlledProvider, create_hook_runtime,
    Diagnostic, DurableContextStore, DurableProviderDispatchReceiptStore, END_NODE,
    ExecutionGuarantee, export_schema, GraphEngine, GraphEvent, GraphState, HookBoundaryBlocked,
    HookDefinition, HookDefinitionData, HookDelivery, HookFailureMode, HookIdempotency,
    HookInputMapper, HookInputMapperKind, HookPhase, HookPredicate, HookPredicateKind, HookRuntime,
    InMemoryCheckpointStore, InMemoryContextStore, InMemoryProviderDispatchReceiptStore,
    InMemoryStore, javascript_authoring_capability_manifest, LocalProgramHost, mcp, NodeContext,
    NodeFactory, NodeInput, NodeResult, OpenAIProvider, PendingWrite, PostgresCheckpointStore,
    ProgramBundle, ProgramCompiler, ProgramHandle, ProgramRegistryBuilder, ProgramRegistrySnapshot,
    ProgramResult, ProgramRunBudget, ProgramSource, ProgramSourceKind, ProgramTerminalStatus,
    ProgramUsage, ProgramVersion, Provider, ProviderDispatchOutcomePutResult,
    ProviderDispatchOutcomeReceipt, ProviderDispatchOutcomeReceiptData, ProviderDispatchReceipt,
    ProviderDispatchReceiptData, ProviderDispatchReceiptPutResult, ProviderDispatchReceiptStore,
    ProviderDispatchState, RateLimitedProvider, ReducerRegistry, RetryPolicy, RunConfig, RunContext,
    RunMetadata, RunResult, RuntimeContextRequirements, RuntimeEventField, RuntimeGuaranteeProfile,
    RuntimeHistoryRecord, RuntimeHistoryRecordData, RuntimeInterpositionController,
    RuntimeTrustClass, RuntimeTurnAssembler, SchemaProvider, Send, SendList, SqliteCheckpointStore,
    SQLiteContextStore, SQLiteProviderDispatchReceiptStore, START_NODE, Store, StoreItem,
    StreamMode, StrictRuntimeProfile, Tool, ToolCall, ToolCallList, ToolConcurrency, ToolDecision,
    ToolEffectClass, ToolExecutionController, ToolExecutionPolicy, ToolExecutionPolicyRegistry,
    ToolGateContext, TOPOLOGY_SCHEMA_VERSION, upgrade_topology, UsageAccumulator, validate,
    validate_context_transform_receipt, ValidationReport,
)

from .node import GraphNode

__version__ = _native.__version__
__all__ = [
    "a2a", "Artifact", "ArtifactEvent", "ArtifactEventKind", "ArtifactExecutionMode",
    "ArtifactOperation", "ArtifactOperationStatus", "ArtifactPollPolicy", "ArtifactProvider",
    "ArtifactRequest", "AsyncTool", "CacheScope", "CancelToken", "ChannelWrite", "ChannelWriteList",
    "ChatCompletion", "ChatMessage", "ChatMessageList", "ChatTool", "ChatToolList", "Checkpoint",
    "CheckpointPhase", "CheckpointStore", "Command", "CompletionParams", "ConditionRegistry",
    "ContextArtifact", "ContextArtifactData", "ContextArtifactKind", "ContextArtifactPutResult",
    "ContextAssemblyReceipt", "ContextAssemblyReceiptData", "ContextBudgetBlocked", "ContextEpoch",
    "ContextEpochData", "ContextHistoryRange", "ContextPlacement", "ContextStore",
    "ContextStoreAppendResult", "ContextStoreFeed", "ContextStoreHead", "ContextTransformReceipt",
    "ContextTransformReceiptData", "ControlledProvider", "create_hook_runtime", "Diagnostic",
    "DurableContextStore", "DurableProviderDispatchReceiptStore", "END_NODE", "ExecutionGuarantee",
    "export_schema", "GraphEngine", "GraphEvent", "GraphNode", "GraphState", "HookBoundaryBlocked",
    "HookDefinition", "HookDefinitionData", "HookDelivery", "HookFailureMode", "HookIdempotency",
    "HookInputMapper", "HookInputMapperKind", "HookPhase", "HookPredicate", "HookPredicateKind",
    "HookRuntime", "InMemoryCheckpointStore", "InMemoryContextStore",
    "InMemoryProviderDispatchReceiptStore", "InMemoryStore",
    "javascript_authoring_capability_manifest", "LocalProgramHost", "mcp", "NodeContext",
    "NodeFactory", "NodeInput", "NodeInterrupt", "NodeResult", "NotInterruptedError", "OpenAIProvider", "PendingWrite",
    "PostgresCheckpointStore", "ProgramBundle", "ProgramCompiler", "ProgramHandle",
    "ProgramRegistryBuilder", "ProgramRegistrySnapshot", "ProgramResult", "ProgramRunBudget",
    "ProgramSource", "ProgramSourceKind", "ProgramTerminalStatus", "ProgramUsage", "ProgramVersion",
    "Provider", "ProviderDispatchOutcomePutResult", "ProviderDispatchOutcomeReceipt",
    "ProviderDispatchOutcomeReceiptData", "ProviderDispatchReceipt", "ProviderDispatchReceiptData",
    "ProviderDispatchReceiptPutResult", "ProviderDispatchReceiptStore", "ProviderDispatchState", "PythonTool",
    "RateLimitedProvider", "RateLimitError", "ReducerRegistry", "RetryPolicy", "RunConfig",
    "RunContext", "RunMetadata", "RunResult", "RuntimeContextRequirements", "RuntimeEventField",
    "RuntimeGuaranteeProfile", "RuntimeHistoryRecord", "RuntimeHistoryRecordData",
    "RuntimeInterpositionController", "RuntimeTrustClass", "RuntimeTurnAssembler", "SchemaProvider",
    "Send", "SendList", "SqliteCheckpointStore", "SQLiteContextStore",
    "SQLiteProviderDispatchReceiptStore", "START_NODE", "Store", "StoreItem", "StreamMode",
    "StrictRuntimeProfile", "Tool", "ToolCall", "ToolCallList", "ToolConcurrency", "ToolDecision",
    "ToolEffectClass", "ToolExecutionController", "ToolExecutionPolicy",
    "ToolExecutionPolicyRegistry", "ToolGateContext", "ThreadBusyError", "ThreadClaimLostError",
    "ThreadPausedError",
    "TOPOLOGY_SCHEMA_VERSION", "upgrade_topology",
    "UsageAccumulator", "validate", "validate_context_transform_receipt", "ValidationReport",
]
