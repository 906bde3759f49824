// HDF5 access helpers: word datasets, replacement, attributes, move-aside.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <numeric>
#include <string>
#include <vector>

#include "lib.h"

namespace {
// Each fixture test works on the root group of a new file named after the test, calls the helpers
// on that group, and reads the outcome back through the helpers or through HDF5 itself. Word
// datasets are measured and addressed in words, so a record starts at its number times the record
// length. To reach the path where an unlink fails, one test registers a link class of its own
// whose delete callback refuses. The random string test needs no file and stands outside the
// fixture.
class H5Utils : public ::testing::Test {
protected:
    void SetUp() override {
        path = ::testing::TempDir() + "korvane_h5utils_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".h5";
        // Truncating replaces a file that an aborted run may have left under the same name.
        file = std::make_unique<H5::H5File>(path, H5F_ACC_TRUNC);
        root = std::make_unique<H5::Group>(file->openGroup("/"));
    }
    void TearDown() override {
        // The group goes before the file: HDF5 by default keeps a file open while objects in it
        // are open, and the file is to be removed next.
        root.reset();
        file.reset();
        std::remove(path.c_str());
    }
    std::string path;
    std::unique_ptr<H5::H5File> file;
    std::unique_ptr<H5::Group> root;
};

// Consecutive values make a misplaced read visible: words(57, 1) holds 1 to 57, so a shift by one
// word changes each element.
std::vector<uint64_t> words(size_t n, uint64_t first) {
    std::vector<uint64_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// A user-defined link class whose first deletion fails: a way to make HDF5
// refuse an unlink while still letting the link be moved (a move deletes the
// old name through the same callback).
int deleteRefusals = 0;
// Set to 1, the counter refuses the first call and drops to 0; the second call finds 0 and is let
// through, as are those after it.
herr_t refuseDelete(const char*, hid_t, const void*, size_t) { return deleteRefusals-- > 0 ? -1 : 0; }
// The link leads nowhere, so any attempt to open an object through it fails.
hid_t noTraverse(const char*, hid_t, const void*, size_t, hid_t, hid_t) { return -1; }
// HDF5 keeps the link types from H5L_TYPE_UD_MIN upwards for classes that a program registers
// itself.
constexpr H5L_type_t kUndeletableLink = static_cast<H5L_type_t>(H5L_TYPE_UD_MIN + 7);

std::vector<std::string> linkNames(H5::Group& g) {
    std::vector<std::string> names;
    for (hsize_t i = 0; i < g.getNumObjs(); ++i) names.push_back(g.getObjnameByIdx(i));
    return names;
}
}  // namespace

TEST_F(H5Utils, AppendGrowsWordDatasets) {
    const hsize_t cfp = 19;
    auto first = words(3 * cfp, 1), second = words(2 * cfp, 1000);
    utils::appendFingerPrintDatasetToH5(root.get(), "cfpData", first.data(), first.size(), cfp);
    // The size is in words: 3 records of 19 make 57, and the second append brings it to 95.
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root.get(), "cfpData"), 3 * cfp);
    utils::appendFingerPrintDatasetToH5(root.get(), "cfpData", second.data(), second.size(), cfp);
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root.get(), "cfpData"), 5 * cfp);

    std::vector<uint64_t> all(5 * cfp);
    // One read across both appends also checks the seam at word 57, where the second begins.
    ASSERT_TRUE(utils::getFingerprintFromIndex(root.get(), "cfpData", 0, all.size(), all.data()));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), all.begin() + 3 * cfp));

    // Chunked by 1000 records and extendible without limit.
    H5::DataSet ds = root->openDataSet("cfpData");
    hsize_t chunk[1], maxDims[1], dims[1];
    ASSERT_EQ(ds.getCreatePlist().getChunk(1, chunk), 1);
    // A chunk of 19000 words holds whole records, so no record is split between two chunks.
    EXPECT_EQ(chunk[0], cfp * 1000);
    ds.getSpace().getSimpleExtentDims(dims, maxDims);
    EXPECT_EQ(maxDims[0], H5S_UNLIMITED);

    // Record 1 rewritten in place.
    auto patch = words(cfp, 77);
    // The first cfp is the offset in words, which is where record 1 starts; the second is the
    // number of words to write.
    ASSERT_TRUE(utils::updateFingerprintAtIndex(root.get(), "cfpData", cfp, cfp, patch.data()));
    std::vector<uint64_t> back(cfp);
    utils::getFingerprintFromIndex(root.get(), "cfpData", cfp, cfp, back.data());
    EXPECT_EQ(back, patch);

    // A missing dataset is not an error here: its size is 0, and reading or updating it returns
    // false without throwing.
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root.get(), "absent"), 0u);
    EXPECT_FALSE(utils::getFingerprintFromIndex(root.get(), "absent", 0, cfp, back.data()));
    EXPECT_FALSE(utils::updateFingerprintAtIndex(root.get(), "absent", 0, cfp, back.data()));
}

TEST_F(H5Utils, CreateEmptyLeavesExistingDatasetAlone) {
    utils::createEmptyFpDataset(root.get(), "d", 38, 19);
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root.get(), "d"), 38u);
    // The second call asks for another size, yet the 38 words stay as they were, so repeating the
    // call cannot cut off existing data.
    utils::createEmptyFpDataset(root.get(), "d", 5, 19);
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root.get(), "d"), 38u);
}

TEST_F(H5Utils, AddDataSetReplacesAndReadResizes) {
    std::vector<int> a{1, 2, 3, 4, 5}, b{7, 8, 9};
    hsize_t dims[1] = {a.size()};
    utils::addDataSetToH5(root.get(), "arr", H5::PredType::NATIVE_INT, a.data(), dims);
    dims[0] = b.size();
    utils::addDataSetToH5(root.get(), "arr", H5::PredType::NATIVE_INT, b.data(), dims);
    // Starts longer than the stored array, so the read has to shrink it from 10 elements to 3 for
    // the comparison to hold.
    std::vector<int> out(10, -1);
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root.get(), "arr", H5::PredType::NATIVE_INT, out));
    EXPECT_EQ(out, b);
    std::vector<int> untouched{4};
    EXPECT_FALSE(utils::readDataSetFromH5<int>(root.get(), "none", H5::PredType::NATIVE_INT, untouched));
    EXPECT_EQ(untouched, std::vector<int>{4});
    // The replaced array leaves no second link behind.
    EXPECT_EQ(linkNames(*root), std::vector<std::string>{"arr"});
}

TEST_F(H5Utils, Attributes) {
    // Missing attributes give a fixed value instead of an error, so a caller cannot tell a missing
    // number from a stored 0.
    EXPECT_EQ(utils::get_string_attribute(root.get(), "missing"), "not-found");
    EXPECT_EQ(utils::get_scaler_attribute<float>(root.get(), "missing"), 0.0f);
    EXPECT_EQ(utils::get_scaler_attribute<int>(root.get(), "missing"), 0);
    utils::set_string_attribute(root.get(), "s", "first");
    utils::set_string_attribute(root.get(), "s", "second");
    EXPECT_EQ(utils::get_string_attribute(root.get(), "s"), "second");
    utils::set_scaler_attribute<float>(root.get(), "f", H5::PredType::NATIVE_FLOAT, 0.15f);
    EXPECT_EQ(utils::get_scaler_attribute<float>(root.get(), "f"), 0.15f);
    // A 64-bit value written as a 32-bit int keeps its low half.
    utils::set_scaler_attribute<uint64_t>(root.get(), "i", H5::PredType::NATIVE_INT, (7ULL << 32) | 42ULL);
    EXPECT_EQ(root->openAttribute("i").getDataType().getSize(), 4u);
    // HDF5's own conversion from 64 to 32 bits would by default clip this value to the largest
    // int; reading 42 shows that no such conversion took place.
    EXPECT_EQ(utils::get_scaler_attribute<int>(root.get(), "i"), 42);
}

TEST_F(H5Utils, RemoveAndOpenGroupGivesEmptyGroup) {
    {
        // The scope closes this handle before the group it refers to is removed.
        H5::Group g = utils::createOrOpenGroup(root.get(), "clusters");
        utils::createOrOpenGroup(&g, "inner");
    }
    H5::Group fresh = utils::removeAndOpenGroup(root.get(), "clusters");
    EXPECT_EQ(fresh.getNumObjs(), 0u);
    EXPECT_EQ(linkNames(*root), std::vector<std::string>{"clusters"});
}

TEST_F(H5Utils, UnlinkFailureMovesTheObjectAside) {
    H5L_class_t cls{};
    cls.version = H5L_LINK_CLASS_T_VERS;
    cls.id = kUndeletableLink;
    cls.comment = "undeletable";
    cls.trav_func = noTraverse;
    cls.del_func = refuseDelete;
    // The class must be registered before a link of its type can be created.
    ASSERT_GE(H5Lregister(&cls), 0);
    ASSERT_GE(H5Lcreate_ud(root->getId(), "clusters", kUndeletableLink, nullptr, 0, H5P_DEFAULT, H5P_DEFAULT), 0);

    // Turns off HDF5's automatic error printing, which would otherwise land in the captured output
    // and break the exact comparison below.
    H5::Exception::dontPrint();
    // One refusal is enough: the unlink fails, and the move that follows may then delete the old
    // name.
    deleteRefusals = 1;
    testing::internal::CaptureStderr();
    H5::Group fresh = utils::removeAndOpenGroup(root.get(), "clusters");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to unlink clusters. moving it to new random location.\n");

    std::vector<std::string> names = linkNames(*root);
    ASSERT_EQ(names.size(), 2u);
    // Finds the moved link without relying on the order in which HDF5 lists the two names.
    const std::string& moved = names[0] == "clusters" ? names[1] : names[0];
    const std::string prefix = "clusters_toBeRemove_";
    ASSERT_EQ(moved.rfind(prefix, 0), 0u) << moved;
    ASSERT_EQ(moved.size(), prefix.size() + 8);
    for (char c : moved.substr(prefix.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    // The registration holds for the whole process, not just for this file, so it is withdrawn for
    // the tests that follow.
    H5Lunregister(kUndeletableLink);
}

TEST(RandomString, LengthAndCharacterSet) {
    EXPECT_EQ(utils::randomString(0), "");
    const std::string s = utils::randomString(64);
    ASSERT_EQ(s.size(), 64u);
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}
