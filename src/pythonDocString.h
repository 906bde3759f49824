// Docstrings of the Python module, its classes and their members.
#pragma once

namespace docstrings {

// Declares the help texts as constant pointers that several source files can share. A const at
// namespace scope is private to its source file by default, so extern is what links these names to
// one definition; the defining file must see these declarations or repeat extern.
extern const char* const module;

extern const char* const store_set_info;
extern const char* const store_append_fingerprints;
extern const char* const store_perform_clustering_write;
extern const char* const store_redo_clustering_write;
extern const char* const store_magic_number_exists;
extern const char* const store_set_magic_number;
extern const char* const store_get_smiles_for_id;
extern const char* const store_build_mol_id_to_index_map;
extern const char* const store_build_mol_id_index_table;
extern const char* const store_update_fingerprints;
extern const char* const store_delete_fingerprints;
extern const char* const store_update_molecules;
extern const char* const store_begin_write;
extern const char* const store_commit_write;
extern const char* const store_undo_write;
extern const char* const store_load_data_in_memory;
extern const char* const store_close;
// FPSearchEngine::close sets _closing before it waits for the exclusive lock: running searches
// finish, later ones throw, and a second close finds no reader and returns.
extern const char* const engine_close;
extern const char* const engine_search;
extern const char* const engine_batch_search;
extern const char* const engine_top_k;
extern const char* const engine_batch_top_k;
extern const char* const store_look_up;
extern const char* const store_smiles_of;
extern const char* const store_append_arrays;
extern const char* const store_table_rows;
extern const char* const store_live_ids;
extern const char* const store_read_rows;
extern const char* const store_statistics;
extern const char* const record_layout_id_problem;
extern const char* const record_layout_reported_id;
extern const char* const begin_capture;
extern const char* const end_capture;
extern const char* const next_message;
extern const char* const engine_top_k_exact;
extern const char* const engine_batch_top_k_exact;
extern const char* const engine_count_exact;
// FPSearchEngine::windowScan skips the cluster bounds but not the popcount filter: at threshold
// 0.8 a 40-bit query still scores only bins of 32 to 50 bits.
extern const char* const engine_window_scan;
extern const char* const engine_path;
extern const char* const engine_columns;
// FPSearchEngine::columnBytes adds up only the columns built in memory, so it gives 0 in disk mode
// even when stored columns serve the search.
extern const char* const engine_column_bytes;
extern const char* const engine_count;
extern const char* const store_fp_params_json;
extern const char* const store_info;
extern const char* const store_mol_id_max_chars;
extern const char* const store_fp_bits_size;
extern const char* const store_inner_clustering_threshold;
extern const char* const num_mols;
extern const char* const engine_fp_store;
extern const char* const engine_kernel;
extern const char* const record_layout;
extern const char* const record_layout_for_new_file;
extern const char* const store_layout;
extern const char* const search_kernel;
extern const char* const engine_batch_top_k_arrays;
extern const char* const engine_pair_molecules;
extern const char* const engine_pair_clusters;
extern const char* const pick_diverse;
extern const char* const engine_similar_pairs;
// FPSearchEngine::countMany holds one shared lock over all its queries and checks for an interrupt
// before each.
extern const char* const engine_count_arrays;
extern const char* const merge_top_k;
extern const char* const hit_lists;

}  // namespace docstrings
