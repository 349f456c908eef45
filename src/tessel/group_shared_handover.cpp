// The session's frame of hand-over: stage and version checks, the version
// stamp, and the ownership of the patch and the detached copy. Each accessor
// type writes and applies its own patch.
#include <tessel/group_shared.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/handover_patch.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/row.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

namespace tessel {

// Carries an accessor from one session to another in two halves: an export fills a Handover in the
// sending session, and an import binds it to the receiving session's group. An export first
// requires a read transaction, then has the patch written and stamps the current version. An
// import compares that stamp with its own read lock before it touches anything else. Tables and
// link lists travel as a patch alone; rows, queries and views also carry a clone, which the import
// moves out and applies the patch to. Both view classes share one pair of templates.
void SharedGroup::check_handover_export() const
{
    if (m_transact_stage != transact_Reading)
        throw LogicError(LogicError::wrong_transactional_state);
}

// Compares version numbers only: a handover stamped 7 passes while this session reads 7 and throws
// BadVersion while it reads 8. The imports call it first, so a refused handover keeps its clone
// and patch and can be tried again once the session reads the right version.
void SharedGroup::check_handover_import(const VersionID& version) const
{
    // The ring index may differ: a pin taken in another session.
    if (version.version != m_read_lock.m_version)
        throw BadVersion();
}

std::unique_ptr<SharedGroup::Handover<Table>> SharedGroup::export_table_for_handover(const TableRef& table)
{
    check_handover_export();
    auto handover = std::make_unique<Handover<Table>>();
    _impl::export_table_for_handover(table.get(), handover->patch);
    handover->version = current_version_id();
    return handover;
}

// The handover is taken by rvalue reference but never moved from, so the caller's pointer still
// owns it afterwards.
TableRef SharedGroup::import_table_from_handover(std::unique_ptr<Handover<Table>>&& handover)
{
    check_handover_import(handover->version);
    return _impl::import_table_from_handover(handover->patch, m_group);
}

std::unique_ptr<SharedGroup::Handover<LinkView>> SharedGroup::export_linkview_for_handover(const LinkViewRef& list)
{
    check_handover_export();
    auto handover = std::make_unique<Handover<LinkView>>();
    _impl::export_link_list_for_handover(list.get(), handover->patch);
    handover->version = current_version_id();
    return handover;
}

LinkViewRef SharedGroup::import_linkview_from_handover(std::unique_ptr<Handover<LinkView>>&& handover)
{
    check_handover_import(handover->version);
    return _impl::import_link_list_from_handover(handover->patch, m_group);
}

std::unique_ptr<SharedGroup::Handover<Row>> SharedGroup::export_for_handover(const Row& row)
{
    check_handover_export();
    auto handover = std::make_unique<Handover<Row>>();
    handover->patch = std::make_unique<RowHandoverPatch>();
    _impl::write_row_handover_patch(row, *handover->patch);
    // The clone starts as a default-made Row: what the import learns of the source row comes from
    // the patch.
    handover->clone = std::make_unique<Row>();
    handover->version = current_version_id();
    return handover;
}

std::unique_ptr<Row> SharedGroup::import_from_handover(std::unique_ptr<Handover<Row>>&& handover)
{
    check_handover_import(handover->version);
    // From here the handover has no clone. Should applying the patch throw, the copy goes with
    // this local pointer, so a handover serves one import at most.
    std::unique_ptr<Row> row = std::move(handover->clone);
    _impl::apply_row_handover_patch(*row, *handover->patch, m_group);
    handover->patch.reset();
    return row;
}

std::unique_ptr<SharedGroup::Handover<Query>> SharedGroup::export_for_handover(const Query& query, PayloadMode mode)
{
    check_handover_export();
    auto handover = std::make_unique<Handover<Query>>();
    // Made before the clone, because the constructor below is handed a reference to it.
    handover->patch = std::make_unique<QueryHandoverPatch>();
    handover->clone = std::make_unique<Query>(query, *handover->patch, mode);
    handover->version = current_version_id();
    return handover;
}

std::unique_ptr<SharedGroup::Handover<Query>> SharedGroup::export_for_handover(Query& query, MutableSourcePayload)
{
    check_handover_export();
    auto handover = std::make_unique<Handover<Query>>();
    handover->patch = std::make_unique<QueryHandoverPatch>();
    handover->clone = std::make_unique<Query>(query, *handover->patch, PayloadMode::copy);
    handover->version = current_version_id();
    return handover;
}

std::unique_ptr<Query> SharedGroup::import_from_handover(std::unique_ptr<Handover<Query>>&& handover)
{
    check_handover_import(handover->version);
    std::unique_ptr<Query> query = std::move(handover->clone);
    query->apply_patch(*handover->patch, m_group);
    handover->patch.reset();
    return query;
}

template <class V, class Source, class Mode>
std::unique_ptr<SharedGroup::Handover<V>> SharedGroup::export_view(Source& view, Mode mode)
{
    check_handover_export();
    auto handover = std::make_unique<Handover<V>>();
    std::unique_ptr<TableViewBase> exported;
    // The type of mode decides at compile time and the other branch is discarded, so a const
    // source, which comes with a PayloadMode, need not support move_for_handover. No patch is made
    // here: either call gets the owning pointer itself and must fill it, since import_view
    // dereferences it.
    if constexpr (std::is_same_v<Mode, PayloadMode>)
        exported = view.export_for_handover(handover->patch, mode);
    else
        exported = view.move_for_handover(handover->patch);
    // The export makes a view of the source's own class.
    handover->clone.reset(static_cast<V*>(exported.release()));
    handover->version = current_version_id();
    return handover;
}

template <class V>
std::unique_ptr<V> SharedGroup::import_view(std::unique_ptr<Handover<V>>& handover)
{
    check_handover_import(handover->version);
    std::unique_ptr<V> view = std::move(handover->clone);
    view->apply_handover_patch(*handover->patch, m_group);
    handover->patch.reset();
    return view;
}

std::unique_ptr<SharedGroup::Handover<TableView>> SharedGroup::export_for_handover(const TableView& view,
                                                                                   PayloadMode mode)
{
    // V is named because no argument can supply it; Source is deduced as const TableView.
    return export_view<TableView>(view, mode);
}

std::unique_ptr<SharedGroup::Handover<ConstTableView>> SharedGroup::export_for_handover(const ConstTableView& view,
                                                                                        PayloadMode mode)
{
    return export_view<ConstTableView>(view, mode);
}

std::unique_ptr<SharedGroup::Handover<TableView>> SharedGroup::export_for_handover(TableView& view,
                                                                                   MutableSourcePayload mode)
{
    return export_view<TableView>(view, mode);
}

std::unique_ptr<SharedGroup::Handover<ConstTableView>> SharedGroup::export_for_handover(ConstTableView& view,
                                                                                        MutableSourcePayload mode)
{
    return export_view<ConstTableView>(view, mode);
}

std::unique_ptr<TableView> SharedGroup::import_from_handover(std::unique_ptr<Handover<TableView>>&& handover)
{
    // A named rvalue reference is an lvalue, so it binds to import_view's plain reference, and V
    // follows from the handover's type.
    return import_view(handover);
}

std::unique_ptr<ConstTableView> SharedGroup::import_from_handover(std::unique_ptr<Handover<ConstTableView>>&& handover)
{
    return import_view(handover);
}

} // namespace tessel
