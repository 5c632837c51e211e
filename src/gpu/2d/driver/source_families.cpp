/*
 * The five source families, indexed by family_id in schedule order, each naming its files, target
 * field and action; table_order reorders them for the device tables.
 */
#include "source_families.h"

const source_family source_families[family_count] = {
    {"icc", "divev", "divev_slice_host", arr_p, action_write, "ncoords"},
    {"icc_add", "divev_add", "divev_add_slice_host", arr_p, action_add, "ncoords_add"},
    {"icczero", nullptr, nullptr, arr_p, action_zero, "ncoordszero"},
    {"icc_u", "divev_u", "divev_u_slice_host", arr_u, action_write, "ncoords_u"},
    {"icc_w", "divev_w", "divev_w_slice_host", arr_w, action_write, "ncoords_w"},
};

const family_id table_order[family_count] = {family_icc, family_icczero, family_icc_add, family_icc_u, family_icc_w};
