#include "basecall_client/barcoding_results.h"

#include <cstdint>
#include <string>

namespace basecall_service {

namespace {

std::string text_of(const flatbuffers::String* text) { return text == nullptr ? std::string() : text->str(); }

int32_t length_of(const flatbuffers::String* text) { return text == nullptr ? 0 : static_cast<int32_t>(text->size()); }

// An omitted sub-table reads as one whose fields are all omitted; these stand in for it.
const vexil_ipc::BarcodeResults& or_empty(const vexil_ipc::BarcodeResults* table) {
    static const flatbuffers::DetachedBuffer empty = [] {
        flatbuffers::FlatBufferBuilder fbb;
        fbb.Finish(vexil_ipc::BarcodeResultsBuilder(fbb).Finish());
        return fbb.Release();
    }();
    return table != nullptr ? *table : *flatbuffers::GetRoot<vexil_ipc::BarcodeResults>(empty.data());
}

const vexil_ipc::BarcodeMidDetectResults& or_empty(const vexil_ipc::BarcodeMidDetectResults* table) {
    static const flatbuffers::DetachedBuffer empty = [] {
        flatbuffers::FlatBufferBuilder fbb;
        fbb.Finish(vexil_ipc::BarcodeMidDetectResultsBuilder(fbb).Finish());
        return fbb.Release();
    }();
    return table != nullptr ? *table : *flatbuffers::GetRoot<vexil_ipc::BarcodeMidDetectResults>(empty.data());
}

const vexil_ipc::LampDetectResults& or_empty(const vexil_ipc::LampDetectResults* table) {
    static const flatbuffers::DetachedBuffer empty = [] {
        flatbuffers::FlatBufferBuilder fbb;
        fbb.Finish(vexil_ipc::LampDetectResultsBuilder(fbb).Finish());
        return fbb.Release();
    }();
    return table != nullptr ? *table : *flatbuffers::GetRoot<vexil_ipc::LampDetectResults>(empty.data());
}

// Front and rear barcodes: id, score, refseq, foundseq, foundseq length, index.
void write_barcode(CalledKeys& keys, const char* prefix, const char* index_name,
                   const vexil_ipc::BarcodeResults& result) {
    keys.insert(prefix, "_id", text_of(result.id()));
    keys.insert<float>(prefix, "_score", result.score());
    keys.insert(prefix, "_refseq", text_of(result.refseq()));
    keys.insert(prefix, "_foundseq", text_of(result.foundseq()));
    keys.insert<int32_t>(prefix, "_foundseq_length", length_of(result.foundseq()));
    keys.insert<int32_t>(prefix, index_name, result.index());
}

// Adapters and primers: id, refseq, foundseq, index, score, foundseq length.
void write_adapter_or_primer(CalledKeys& keys, const char* prefix, const char* index_name,
                             const vexil_ipc::BarcodeResults& result) {
    keys.insert(prefix, "_id", text_of(result.id()));
    keys.insert(prefix, "_refseq", text_of(result.refseq()));
    keys.insert(prefix, "_foundseq", text_of(result.foundseq()));
    keys.insert<int32_t>(prefix, index_name, result.index());
    keys.insert<float>(prefix, "_score", result.score());
    keys.insert<int32_t>(prefix, "_foundseq_length", length_of(result.foundseq()));
}

void write_mid_strand(CalledKeys& keys, const char* prefix, const vexil_ipc::BarcodeMidDetectResults& result) {
    keys.insert(prefix, "_id", text_of(result.id()));
    keys.insert<float>(prefix, "_score", result.score());
    keys.insert<int32_t>(prefix, "_end_index", result.end_index());
}

}  // namespace

void write_barcoding_results(const vexil_ipc::BarcodeArrangementResults& barcoding, CalledKeys& keys) {
    keys.insert<int32_t>("trim_front", barcoding.trim_front());
    keys.insert<int32_t>("trim_rear", barcoding.trim_rear());
    keys.insert<float>("barcode_score", barcoding.barcode_score());
    keys.insert("barcode_full_arrangement", text_of(barcoding.barcode_full_arrangement()));
    keys.insert("barcode_kit", text_of(barcoding.barcode_kit()));
    keys.insert("barcode_arrangement", text_of(barcoding.barcode_arrangement()));
    keys.insert("barcode_variant", text_of(barcoding.barcode_variant()));

    write_barcode(keys, "barcode_front", "_begin_index", or_empty(barcoding.barcode_front()));
    keys.insert("barcode_front_id_inner", text_of(barcoding.barcode_front_id_inner()));
    keys.insert<float>("barcode_front_score_inner", barcoding.barcode_front_score_inner());
    write_mid_strand(keys, "barcode_mid_front", or_empty(barcoding.barcode_mid_front()));

    write_barcode(keys, "barcode_rear", "_end_index", or_empty(barcoding.barcode_rear()));
    keys.insert("barcode_rear_id_inner", text_of(barcoding.barcode_rear_id_inner()));
    keys.insert<float>("barcode_rear_score_inner", barcoding.barcode_rear_score_inner());
    write_mid_strand(keys, "barcode_mid_rear", or_empty(barcoding.barcode_mid_rear()));

    const auto& lamp = or_empty(barcoding.lamp());
    keys.insert("lamp_barcode_id", text_of(lamp.lamp_barcode_id()));
    keys.insert<float>("lamp_barcode_score", lamp.lamp_barcode_score());
    keys.insert("lamp_target_id", text_of(lamp.lamp_target_id()));
    keys.insert<float>("lamp_target_score", lamp.lamp_target_score());

    write_mid_strand(keys, "adapter_mid", or_empty(barcoding.adapter_mid()));
    write_adapter_or_primer(keys, "adapter_front", "_begin_index", or_empty(barcoding.adapter_front()));
    write_adapter_or_primer(keys, "adapter_rear", "_end_index", or_empty(barcoding.adapter_rear()));
    write_adapter_or_primer(keys, "primer_front", "_begin_index", or_empty(barcoding.primer_front()));
    write_adapter_or_primer(keys, "primer_rear", "_end_index", or_empty(barcoding.primer_rear()));
}

void write_barcoding_results(const vexil_ipc::BarcodeArrangementResults& barcoding,
                             bass::data_wrappers::Metadata& metadata) {
    CalledKeys keys;
    write_barcoding_results(barcoding, keys);
    keys.write_to(metadata);
}

}  // namespace basecall_service
