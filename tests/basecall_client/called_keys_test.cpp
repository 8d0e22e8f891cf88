#include "basecall_client/called_keys.h"

#include "data_wrappers/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace {

using basecall_service::CalledKeys;
using bass::data_wrappers::Metadata;

// Written later, the entries must read exactly as if they had been inserted into the metadata at
// once: each under the type it was given as, in order, over what the metadata held.
TEST(CalledKeys, WrittenEntriesKeepTheirTypesAndOrderAndReplaceEarlierValues) {
    Metadata metadata;
    metadata.insert("strand_id", std::string("caller's"));
    metadata.insert("read_id", std::string("kept"));

    CalledKeys keys;
    keys.insert("strand_id", std::string(40, 's'));
    keys.insert<float>("mean_qscore", 12.5F);
    keys.insert<uint64_t>("duration", 4000);
    keys.insert<int32_t>("barcode_front", "_foundseq_length", -3);
    keys.insert<bool>("pt_detect_success", true);
    keys.insert<float>("mean_qscore", 13.0F);  // a later write of a key wins, as in the map
    ASSERT_EQ(keys.size(), 6U);
    keys.write_to(metadata);

    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(metadata.size(), 6U);
    EXPECT_EQ(metadata.get_value<std::string>("strand_id"), std::string(40, 's'));
    EXPECT_EQ(metadata.get_value<std::string>("read_id"), "kept");
    EXPECT_EQ(metadata.check_type("mean_qscore"), typeid(float));
    EXPECT_EQ(metadata.get_value<float>("mean_qscore"), 13.0F);
    EXPECT_EQ(metadata.check_type("duration"), typeid(uint64_t));
    EXPECT_EQ(metadata.check_type("barcode_front_foundseq_length"), typeid(int32_t));
    EXPECT_EQ(metadata.get_value<int32_t>("barcode_front_foundseq_length"), -3);
    EXPECT_EQ(metadata.check_type("pt_detect_success"), typeid(bool));

    // Written once: a second write adds nothing.
    keys.write_to(metadata);
    EXPECT_EQ(metadata.size(), 6U);
}

}  // namespace
